#pragma once
// Decoding of request paths and query strings.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::server::http {

// Decodes %XX escapes; a '%' not followed by two hex digits stays as it is.
// With `plus_as_space`, '+' becomes a blank (form encoding).
std::string percent_decode(std::string_view s, bool plus_as_space = false);

// Splits application/x-www-form-urlencoded text into decoded pairs, in order.
// Bytes that are not valid UTF-8 after decoding become U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace tarnwell::server::http
