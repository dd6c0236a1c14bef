/*
 * Renders nanosecond time points as RFC 3339 text and reads the system clock; the two public
 * formatters share one routine and differ only in the offset they append.
 */
#include "models/timestamp.hpp"

#include <cstdio>

namespace tarnwell::models {
namespace {

std::string format(NanoTime t, const char* offset) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day stays non-negative before 1970: -1 ns
  // becomes 23:59:59.999999999 on the previous day.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{t - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  const auto ns = static_cast<long long>(tod.subseconds().count());
  // A whole second gets no fraction; 500'000'000 gives .500, 1'500'000 gives .001500 and 1'500
  // gives .000001500.
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", ns / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", ns);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += offset;
  return out;
}

}  // namespace

std::string format_rfc3339_plus00(NanoTime t) { return format(t, "+00:00"); }
std::string format_rfc3339_z(NanoTime t) { return format(t, "Z"); }

NanoTime now_nanos() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace tarnwell::models
