#include "scanner/text.hpp"

#include "util/unicode.hpp"

namespace tarnwell::scanner::text {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_letter(char c) { return is_ascii_upper(c) || (c >= 'a' && c <= 'z'); }

std::string ascii_lower(std::string_view s) { return util::ascii_lower(s); }
std::string unicode_upper(std::string_view s) { return util::unicode_upper(s); }
std::string_view trim_start(std::string_view s) { return util::trim_white_space_start(s); }
std::string_view trim(std::string_view s) { return util::trim_white_space(s); }
std::vector<std::string_view> split_white_space(std::string_view s) { return util::split_white_space(s); }

std::string remove_white_space(std::string_view s) {
  std::string out;
  for (std::string_view piece : util::split_white_space(s)) out.append(piece);
  return out;
}

std::size_t char_count(std::string_view s) { return util::count_scalar_values(s); }
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  return util::truncate_scalar_values(s, n).size();
}
std::size_t floor_char_boundary(std::string_view s, std::size_t limit) {
  return util::truncate_utf8_bytes(s, limit).size();
}

}  // namespace tarnwell::scanner::text
