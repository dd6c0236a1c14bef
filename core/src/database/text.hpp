#pragma once
// The shared text rules under the names the connectors use.

#include <string>
#include <string_view>

#include "util/unicode.hpp"

namespace tarnwell::database::text {

inline std::string unicode_lower(std::string_view s) { return util::unicode_lower(s); }
inline std::string trim_white_space(std::string_view s) { return std::string(util::trim_white_space(s)); }
inline std::string ascii_lower(std::string_view s) { return util::ascii_lower(s); }
inline bool is_valid_utf8(std::string_view s) { return util::is_valid_utf8(s); }
inline std::string lossy_utf8(std::string_view s) { return util::utf8_lossy(s); }

}  // namespace tarnwell::database::text
