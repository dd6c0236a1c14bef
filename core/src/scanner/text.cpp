#include "scanner/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tarnwell::scanner::text {
namespace {

// Next character of `s` at `i`; a malformed sequence yields a negative value
// and advances one byte.
UChar32 next_char(std::string_view s, std::size_t& i) {
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c;
}

bool white_at(std::string_view s, std::size_t i, std::size_t& len) {
  std::size_t j = i;
  UChar32 c = next_char(s, j);
  len = j - i;
  return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_letter(char c) { return is_ascii_upper(c) || (c >= 'a' && c <= 'z'); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (is_ascii_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string unicode_upper(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0, len = 0;
  while (i < s.size() && white_at(s, i, len)) i += len;
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  std::size_t end = 0;  // one past the last character that is not white space
  std::size_t i = 0, len = 0;
  while (i < s.size()) {
    bool white = white_at(s, i, len);
    i += len;
    if (!white) end = i;
  }
  return s.substr(0, end);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, len = 0, start = 0;
  bool in_piece = false;
  while (i < s.size()) {
    bool white = white_at(s, i, len);
    if (white && in_piece) {
      out.push_back(s.substr(start, i - start));
      in_piece = false;
    } else if (!white && !in_piece) {
      start = i;
      in_piece = true;
    }
    i += len;
  }
  if (in_piece) out.push_back(s.substr(start));
  return out;
}

std::string remove_white_space(std::string_view s) {
  std::string out;
  std::size_t i = 0, len = 0;
  while (i < s.size()) {
    bool white = white_at(s, i, len);
    if (!white) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    next_char(s, i);
    ++n;
  }
  return n;
}

std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
  return i;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t limit) {
  if (limit >= s.size()) return s.size();
  std::size_t i = limit;
  // Step back over continuation bytes, at most three.
  for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) --i;
  return i;
}

}  // namespace tarnwell::scanner::text
