#pragma once
// Text rules the connectors need (full Unicode lower case, White_Space trim,
// lossy UTF-8), kept beside the connectors until the shared helpers exist.

#include <string>
#include <string_view>

namespace tarnwell::database::text {

std::string unicode_lower(std::string_view s);
std::string trim_white_space(std::string_view s);
std::string ascii_lower(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace tarnwell::database::text
