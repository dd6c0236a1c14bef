#pragma once

#include <cstdint>

namespace tarnwell::connectivity {

// Exponential backoff with full jitter: a uniform draw below
// min(base * 2^attempt, max), the product saturating instead of wrapping.
// 0 when base or max is 0. Uses a per-thread generator seeded by the OS.
std::uint64_t retry_delay_ms(std::uint64_t base_delay_ms, std::uint64_t max_delay_ms, std::uint32_t attempt);

// The cap the delay is drawn below (exposed so callers can show it).
std::uint64_t retry_delay_cap_ms(std::uint64_t base_delay_ms, std::uint64_t max_delay_ms,
                                 std::uint32_t attempt);

}  // namespace tarnwell::connectivity
