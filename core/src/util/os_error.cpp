#include "util/os_error.hpp"

#include <string.h>

namespace tarnwell::util {

namespace {
// strerror_r comes in two flavours; both are handled so the build does not
// depend on which one the C library exposes.
[[maybe_unused]] std::string pick(int rc, const char* buf, int errnum) {
  if (rc == 0) return buf;
  return "Unknown error " + std::to_string(errnum);
}
[[maybe_unused]] std::string pick(const char* result, const char*, int errnum) {
  if (result) return result;
  return "Unknown error " + std::to_string(errnum);
}
}  // namespace

std::string strerror_text(int errnum) {
  char buf[256] = {0};
  return pick(strerror_r(errnum, buf, sizeof buf), buf, errnum);
}

std::string os_error_text(int errnum) {
  return strerror_text(errnum) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace tarnwell::util
