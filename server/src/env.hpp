#pragma once
// Environment reading with the server's rules: a variable that is unset or
// not valid UTF-8 counts as unset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::server {

std::optional<std::string> env_var(const char* name);
// An optional "+", then ASCII digits only, fitting in 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// An optional "+" or "-", then ASCII digits only, fitting in 64 bits.
std::optional<std::int64_t> parse_signed(std::string_view text);
bool is_valid_utf8(std::string_view s);
// Exactly "1" or "true" in any letter case.
bool is_one_or_true(const std::optional<std::string>& v);
bool iequals_ascii(std::string_view a, std::string_view b);
// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_unicode_ws(std::string_view s);
// A random version-4 UUID, 36 lower-case characters.
std::string new_uuid_v4();

}  // namespace tarnwell::server
