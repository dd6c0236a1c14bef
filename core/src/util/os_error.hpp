#pragma once
// Operating-system error texts. Where a message carries the OS error with its
// number use os_error_text ("Permission denied (os error 13)"); where the text
// alone is asked for use strerror_text ("Permission denied"). Both are
// thread-safe.

#include <string>

namespace tarnwell::util {

std::string strerror_text(int errnum);
std::string os_error_text(int errnum);

}  // namespace tarnwell::util
