#pragma once
// Turning 64-bit second counts from records (timeouts, intervals) into clock
// durations. Any u64 is a valid stored value, but a clock works in signed
// nanoseconds: the count is clamped so that adding it to a clock reading can
// never overflow.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tarnwell::models {

// About 100 years; far longer than any wait this system makes.
inline constexpr std::uint64_t kMaxDurationSeconds = 100ull * 365 * 24 * 3600;

inline std::chrono::seconds clamped_seconds(std::uint64_t seconds) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMaxDurationSeconds)));
}

}  // namespace tarnwell::models
