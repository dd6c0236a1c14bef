#pragma once
// The two RFC 3339 UTC forms the records use: 0/3/6/9 fraction digits (the
// fewest that show the nanoseconds exactly), then "+00:00" or "Z".

#include <chrono>
#include <string>

namespace tarnwell::models {

using NanoTime = std::chrono::sys_time<std::chrono::nanoseconds>;

std::string format_rfc3339_plus00(NanoTime t);
std::string format_rfc3339_z(NanoTime t);
NanoTime now_nanos();

}  // namespace tarnwell::models
