#pragma once
// Timestamps: one formatter per text form the system writes, the RFC 3339
// reader, and the clock interface that time-dependent code takes so tests can
// drive it.
//
// Forms written:
//   format_rfc3339          2025-03-01T10:15:42.123456+00:00   (stored texts, replies)
//   format_rfc3339_z        2025-03-01T10:15:42.123456Z        (finding records)
//   format_rfc3339_micros_z 2025-03-01T10:15:42.123456Z        (log lines: always 6 digits)
//   format_sql_datetime     2025-03-01 10:15:42                (the store's datetime('now'))
// The first two carry a fraction only when the sub-second part is not zero,
// with the fewest of 3, 6 or 9 digits that hold it exactly.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarnwell::util {

// Nanoseconds since the epoch: covers the years 1677 to 2262. Values from
// outside (database columns) can lie beyond that; the formatters also take
// whole seconds plus a sub-second part, which covers any year.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

std::string format_rfc3339(Timestamp t);
std::string format_rfc3339(std::chrono::sys_seconds t, uint32_t nanos);
std::string format_rfc3339_z(Timestamp t);
std::string format_rfc3339_z(std::chrono::sys_seconds t, uint32_t nanos);
std::string format_rfc3339_micros_z(Timestamp t);
// RFC 3339 in a fixed offset from UTC (seconds east, whole minutes), e.g.
// "2025-06-02T02:00:00+02:00"; the zero offset is written "+00:00". With
// `with_fraction` false the sub-second part is dropped.
std::string format_rfc3339_offset(Timestamp t, int32_t offset_seconds, bool with_fraction = true);
std::string format_sql_datetime(Timestamp t);
std::string format_sql_datetime(std::chrono::sys_seconds t);

// The fraction part alone: "" when `nanos` is 0, else "." and 3, 6 or 9
// digits, the fewest that hold it exactly. `nanos` must be below 10^9.
std::string fraction_digits(uint32_t nanos);

// A parsed RFC 3339 date-time: the instant and the offset it was written in.
struct DateTime {
  Timestamp utc;
  int32_t offset_seconds = 0;
};

// Reads "YYYY-MM-DD" then "T", "t" or a blank, then "HH:MM:SS", an optional
// "." with one or more digits (digits past the ninth are dropped), then "Z",
// "z" or "+HH:MM" / "-HH:MM", and nothing after. Fields are range-checked (day
// against the month, hours 0-23, minutes 0-59, seconds 0-60 where 60 is a leap
// second read as the next second's start), and the instant must fit in a
// Timestamp. The error text says what is wrong.
Result<DateTime> parse_rfc3339(std::string_view text);
// parse_rfc3339, keeping only the instant.
Result<Timestamp> parse_rfc3339_utc(std::string_view text);
// Reads the store's "YYYY-MM-DD HH:MM:SS" form as UTC (an optional fraction
// after the seconds is accepted).
Result<Timestamp> parse_sql_datetime(std::string_view text);

// Source of the current time. Code whose behaviour depends on time takes a
// Clock so tests can use ManualClock.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, UTC.
  virtual Timestamp now() const = 0;
  // Monotonic time for measuring intervals; never goes backwards.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

class SystemClock final : public Clock {
 public:
  Timestamp now() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
};

// The process-wide system clock (lives until exit).
const Clock& system_clock();

// A clock that moves only when told to; both readings advance together.
// Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Timestamp start = Timestamp{});
  Timestamp now() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
  // Moves wall-clock time only (a clock step); monotonic time is unchanged.
  void set(Timestamp t);
  // Moves both readings forward by `d` (negative values are ignored).
  void advance(std::chrono::nanoseconds d);

 private:
  std::atomic<int64_t> wall_ns_;
  std::atomic<int64_t> mono_ns_{0};
};

}  // namespace tarnwell::util
