#include "util/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarnwell::util {
namespace {

TEST(OsError, TextWithAndWithoutNumber) {
  EXPECT_EQ(strerror_text(EACCES), "Permission denied");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

}  // namespace
}  // namespace tarnwell::util
