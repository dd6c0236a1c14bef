#include "env.hpp"

#include "util/env.hpp"
#include "util/ids.hpp"
#include "util/unicode.hpp"

namespace tarnwell::server {

// The server reads its settings by the same rules as every other part of the
// system; these names are kept for the server's own call sites.

bool is_valid_utf8(std::string_view s) { return util::is_valid_utf8(s); }

std::optional<std::string> env_var(const char* name) { return util::env_var(name); }

std::optional<std::uint64_t> parse_unsigned(std::string_view text) { return util::parse_unsigned(text); }

std::optional<std::int64_t> parse_signed(std::string_view text) { return util::parse_signed(text); }

bool iequals_ascii(std::string_view a, std::string_view b) { return util::ascii_iequals(a, b); }

bool is_one_or_true(const std::optional<std::string>& v) {
  return v && (*v == "1" || iequals_ascii(*v, "true"));
}

std::string_view trim_unicode_ws(std::string_view s) { return util::trim_white_space(s); }

std::string new_uuid_v4() { return util::uuid_v4(); }

}  // namespace tarnwell::server
