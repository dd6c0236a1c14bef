#include "util/time.hpp"

#include <cstdint>
#include <cstdio>

namespace tarnwell::util {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Parts {
  int year;
  unsigned month, day, hour, minute, second;
  uint32_t nanos;
};

Parts split_seconds(std::chrono::sys_seconds t, uint32_t nanos) {
  auto day_point = std::chrono::floor<days>(t);
  std::chrono::year_month_day ymd{day_point};
  int64_t secs = (t - day_point).count();
  Parts p;
  p.year = static_cast<int>(ymd.year());
  p.month = static_cast<unsigned>(ymd.month());
  p.day = static_cast<unsigned>(ymd.day());
  p.hour = static_cast<unsigned>(secs / 3600);
  p.minute = static_cast<unsigned>((secs / 60) % 60);
  p.second = static_cast<unsigned>(secs % 60);
  p.nanos = nanos % 1'000'000'000;
  return p;
}

Parts split(Timestamp t) {
  auto day_point = std::chrono::floor<days>(t);
  std::chrono::year_month_day ymd{day_point};
  nanoseconds in_day = t - day_point;
  int64_t ns = in_day.count();
  int64_t secs = ns / 1'000'000'000;
  Parts p;
  p.year = static_cast<int>(ymd.year());
  p.month = static_cast<unsigned>(ymd.month());
  p.day = static_cast<unsigned>(ymd.day());
  p.hour = static_cast<unsigned>(secs / 3600);
  p.minute = static_cast<unsigned>((secs / 60) % 60);
  p.second = static_cast<unsigned>(secs % 60);
  p.nanos = static_cast<uint32_t>(ns % 1'000'000'000);
  return p;
}

std::string date_time(const Parts& p, char separator) {
  char buf[64];
  if (p.year >= 0 && p.year <= 9999) {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02u:%02u:%02u", p.year, p.month, p.day, separator,
                  p.hour, p.minute, p.second);
  } else {
    std::snprintf(buf, sizeof buf, "%+05d-%02u-%02u%c%02u:%02u:%02u", p.year, p.month, p.day, separator,
                  p.hour, p.minute, p.second);
  }
  return buf;
}

}  // namespace

std::string fraction_digits(uint32_t nanos) {
  if (nanos == 0) return {};
  char buf[16];
  if (nanos % 1'000'000 == 0) {
    std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    std::snprintf(buf, sizeof buf, ".%06u", nanos / 1'000);
  } else {
    std::snprintf(buf, sizeof buf, ".%09u", nanos);
  }
  return buf;
}

std::string format_rfc3339(Timestamp t) {
  Parts p = split(t);
  return date_time(p, 'T') + fraction_digits(p.nanos) + "+00:00";
}

std::string format_rfc3339(std::chrono::sys_seconds t, uint32_t nanos) {
  Parts p = split_seconds(t, nanos);
  return date_time(p, 'T') + fraction_digits(p.nanos) + "+00:00";
}

std::string format_rfc3339_z(std::chrono::sys_seconds t, uint32_t nanos) {
  Parts p = split_seconds(t, nanos);
  return date_time(p, 'T') + fraction_digits(p.nanos) + "Z";
}

std::string format_rfc3339_z(Timestamp t) {
  Parts p = split(t);
  return date_time(p, 'T') + fraction_digits(p.nanos) + "Z";
}

std::string format_rfc3339_micros_z(Timestamp t) {
  Parts p = split(t);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06u", p.nanos / 1'000);
  return date_time(p, 'T') + frac + "Z";
}

std::string format_rfc3339_offset(Timestamp t, int32_t offset_seconds, bool with_fraction) {
  Parts p = split(t + seconds(offset_seconds));
  std::string out = date_time(p, 'T');
  if (with_fraction) out += fraction_digits(p.nanos);
  int32_t abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
  return out + buf;
}

std::string format_sql_datetime(Timestamp t) { return date_time(split(t), ' '); }

std::string format_sql_datetime(std::chrono::sys_seconds t) { return date_time(split_seconds(t, 0), ' '); }

namespace {

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool digits(std::size_t n, unsigned& out) {
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (at_end() || s_[i_] < '0' || s_[i_] > '9') return false;
      v = v * 10 + static_cast<unsigned>(s_[i_++] - '0');
    }
    out = v;
    return true;
  }
  bool literal(char c) {
    if (peek() != c || at_end()) return false;
    ++i_;
    return true;
  }
  void skip() { ++i_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Reads date and time up to and excluding any offset; nanos may be absent.
Result<Timestamp> read_local(Reader& r, bool (*separator_ok)(char)) {
  unsigned year, month, day, hour, minute, second;
  if (!r.digits(4, year) || !r.literal('-') || !r.digits(2, month) || !r.literal('-') || !r.digits(2, day))
    return Err{std::string("invalid date")};
  if (r.at_end() || !separator_ok(r.peek())) return Err{std::string("invalid date-time separator")};
  r.skip();
  if (!r.digits(2, hour) || !r.literal(':') || !r.digits(2, minute) || !r.literal(':') ||
      !r.digits(2, second))
    return Err{std::string("invalid time")};
  uint32_t nanos = 0;
  if (r.literal('.')) {
    unsigned digit;
    int count = 0;
    while (r.digits(1, digit)) {
      if (count < 9) nanos = nanos * 10 + digit;
      ++count;
    }
    if (count == 0) return Err{std::string("invalid fraction")};
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                                  std::chrono::day{day}};
  if (!ymd.ok()) return Err{std::string("date out of range")};
  if (hour > 23 || minute > 59 || second > 60) return Err{std::string("time out of range")};
  // Keep a day of margin inside the nanosecond range for the offset.
  constexpr int64_t kMaxDays = INT64_MAX / (86'400LL * 1'000'000'000LL) - 1;
  int64_t day_count = std::chrono::sys_days{ymd}.time_since_epoch().count();
  if (day_count > kMaxDays || day_count < -kMaxDays) return Err{std::string("date out of range")};
  return Timestamp{std::chrono::sys_days{ymd}} + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         seconds(second) + nanoseconds(nanos);
}

}  // namespace

Result<DateTime> parse_rfc3339(std::string_view text) {
  Reader r(text);
  auto local = read_local(r, [](char c) { return c == 'T' || c == 't' || c == ' '; });
  if (!local) return Err{std::move(local).error()};
  int32_t offset = 0;
  if (r.literal('Z') || r.literal('z')) {
    offset = 0;
  } else if (r.peek() == '+' || r.peek() == '-') {
    bool negative = r.peek() == '-';
    r.skip();
    unsigned oh, om;
    if (!r.digits(2, oh) || !r.literal(':') || !r.digits(2, om)) return Err{std::string("invalid offset")};
    if (oh > 23 || om > 59) return Err{std::string("offset out of range")};
    offset = static_cast<int32_t>(oh * 3600 + om * 60);
    if (negative) offset = -offset;
  } else {
    return Err{std::string("missing offset")};
  }
  if (!r.at_end()) return Err{std::string("trailing input")};
  return DateTime{*local - seconds(offset), offset};
}

Result<Timestamp> parse_rfc3339_utc(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return Err{std::move(parsed).error()};
  return parsed->utc;
}

Result<Timestamp> parse_sql_datetime(std::string_view text) {
  Reader r(text);
  auto local = read_local(r, [](char c) { return c == ' '; });
  if (!local) return local;
  if (!r.at_end()) return Err{std::string("trailing input")};
  return local;
}

Timestamp SystemClock::now() const {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::chrono::steady_clock::time_point SystemClock::monotonic() const {
  return std::chrono::steady_clock::now();
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock(Timestamp start) : wall_ns_(start.time_since_epoch().count()) {}

Timestamp ManualClock::now() const { return Timestamp{nanoseconds(wall_ns_.load())}; }

std::chrono::steady_clock::time_point ManualClock::monotonic() const {
  return std::chrono::steady_clock::time_point{
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(nanoseconds(mono_ns_.load()))};
}

void ManualClock::set(Timestamp t) { wall_ns_.store(t.time_since_epoch().count()); }

void ManualClock::advance(nanoseconds d) {
  if (d.count() <= 0) return;
  wall_ns_.fetch_add(d.count());
  mono_ns_.fetch_add(d.count());
}

}  // namespace tarnwell::util
