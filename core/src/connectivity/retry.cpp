#include "connectivity/retry.hpp"

#include <limits>
#include <random>

namespace tarnwell::connectivity {

std::uint64_t retry_delay_cap_ms(std::uint64_t base, std::uint64_t max, std::uint32_t attempt) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t product;
  if (attempt >= 64) {
    product = base == 0 ? 0 : kMax;
  } else {
    const std::uint64_t factor = std::uint64_t{1} << attempt;
    product = (base != 0 && factor > kMax / base) ? kMax : base * factor;
  }
  return product < max ? product : max;
}

std::uint64_t retry_delay_ms(std::uint64_t base, std::uint64_t max, std::uint32_t attempt) {
  const std::uint64_t cap = retry_delay_cap_ms(base, max, attempt);
  if (cap == 0) return 0;
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  return rng() % cap;
}

}  // namespace tarnwell::connectivity
