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

namespace {

bool is_word_scalar(char32_t c) { return util::is_alphanumeric(c); }

// The scalar value ending just before byte `pos`.
char32_t scalar_before(std::string_view s, std::size_t pos) {
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && pos - start < 4) --start;
  return util::next_scalar_value(s, start);
}

bool is_word_byte(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }

// No letter or digit starts at byte `pos`.
bool word_ends_at(std::string_view s, std::size_t pos) {
  return pos >= s.size() || !is_word_scalar(util::next_scalar_value(s, pos));
}

}  // namespace

bool contains_whole_word(std::string_view lower_text, std::string_view keyword) {
  if (keyword.empty()) return false;
  const bool check_front = is_word_byte(keyword.front());
  const bool check_back = is_word_byte(keyword.back());
  for (std::size_t at = lower_text.find(keyword); at != std::string_view::npos;
       at = lower_text.find(keyword, at + 1)) {
    if (check_front && at > 0 && is_word_scalar(scalar_before(lower_text, at))) continue;
    if (!check_back) return true;
    std::size_t end = at + keyword.size();
    if (word_ends_at(lower_text, end)) return true;
    // Plurals: "coordinates", "addresses".
    for (std::string_view ending : {std::string_view("s"), std::string_view("es")})
      if (lower_text.substr(end).starts_with(ending) && word_ends_at(lower_text, end + ending.size()))
        return true;
  }
  return false;
}

}  // namespace tarnwell::scanner::text
