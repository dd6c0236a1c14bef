#include "util/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tarnwell::util {

char32_t next_scalar_value(std::string_view s, std::size_t& pos) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  std::size_t length = s.size();
  UChar32 c;
  // ICU's macro follows the maximal-subpart convention for ill-formed input.
  U8_NEXT(bytes, pos, length, c);
  return c < 0 ? kReplacementCharacter : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// Like next_scalar_value, but tells an ill-formed sequence apart from a
// literal U+FFFD.
bool next_well_formed(std::string_view s, std::size_t& pos, char32_t& out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  std::size_t length = s.size();
  UChar32 c;
  U8_NEXT(bytes, pos, length, c);
  if (c < 0) return false;
  out = static_cast<char32_t>(c);
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  char32_t c;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!next_well_formed(s, pos, c)) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t c;
    if (next_well_formed(s, pos, c)) {
      out.append(s.substr(start, pos - start));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
  }
  return out;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string_view trim_white_space_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_white_space(next_scalar_value(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_white_space_end(std::string_view s) {
  // Walk forward so that ill-formed bytes are grouped exactly as they are
  // everywhere else; remember where the last non-space character ended.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = next_scalar_value(s, pos);
    if (!is_white_space(c)) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
  return trim_white_space_end(trim_white_space_start(s));
}

bool is_blank(std::string_view s) { return trim_white_space_start(s).empty(); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::size_t piece_start = std::string_view::npos;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t c = next_scalar_value(s, pos);
    if (is_white_space(c)) {
      if (piece_start != std::string_view::npos) {
        pieces.push_back(s.substr(piece_start, start - piece_start));
        piece_start = std::string_view::npos;
      }
    } else if (piece_start == std::string_view::npos) {
      piece_start = start;
    }
  }
  if (piece_start != std::string_view::npos) pieces.push_back(s.substr(piece_start));
  return pieces;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

UCaseMap* root_case_map() {
  // One per thread: a UCaseMap must not be used by two threads at once.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    // The root locale gives the language-independent full mappings.
    std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", 0, &status));
    if (U_FAILURE(status) || !m) std::abort();
    return m;
  }();
  return map.get();
}

using Utf8CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view input, Utf8CaseFn fn) {
  std::string lossy;
  std::string_view s = input;
  if (!is_valid_utf8(s)) {
    lossy = utf8_lossy(s);
    s = lossy;
  }
  if (s.empty()) return {};
  std::string out;
  // Full mappings grow text by at most a factor of three.
  out.resize(s.size() + s.size() / 2 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = fn(root_case_map(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                   static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return std::string(s);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(s);
}

}  // namespace

std::string unicode_lower(std::string_view s) { return map_case(s, ucasemap_utf8ToLower); }
std::string unicode_upper(std::string_view s) { return map_case(s, ucasemap_utf8ToUpper); }

std::size_t count_scalar_values(std::string_view s) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    next_scalar_value(s, pos);
    ++n;
  }
  return n;
}

std::string_view truncate_scalar_values(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_scalar_value(s, pos);
  return s.substr(0, pos);
}

std::string_view truncate_utf8_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    next_scalar_value(s, next);
    if (next > max_bytes) break;
    pos = next;
  }
  return s.substr(0, pos);
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_decimal_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

}  // namespace tarnwell::util
