#pragma once
// Text rules shared by every subsystem, one helper per rule. All text is
// UTF-8. Helpers that take std::string_view and return std::string_view
// return a view into the argument; it stays valid as long as the argument.
//
// Where input may hold ill-formed UTF-8, every helper decodes it the same way:
// each maximal ill-formed subpart counts as one U+FFFD (the replacement
// character), so counting, cutting and lossy conversion agree with each other.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::util {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the scalar value starting at byte `pos` and advances `pos` past it.
// An ill-formed sequence yields U+FFFD and advances past its maximal subpart.
// Precondition: pos < s.size().
char32_t next_scalar_value(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of `c`; a surrogate or a value above U+10FFFF is
// written as U+FFFD.
void append_utf8(std::string& out, char32_t c);

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed subpart replaced by U+FFFD; well-formed input is
// returned unchanged. For text from outside (files, databases, peers) that
// must become valid UTF-8.
std::string utf8_lossy(std::string_view s);

// Unicode White_Space property (tab, line feed, vertical tab, form feed,
// carriage return, blank, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// `s` without leading and/or trailing White_Space characters.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);

// True when `s` is empty or made only of White_Space characters.
bool is_blank(std::string_view s);

// The pieces of `s` between runs of White_Space; empty pieces are skipped, so
// blank input yields no pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

// ASCII case rules: only A-Z / a-z change; every other byte is kept.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Equal after ASCII lower-casing of both sides.
bool ascii_iequals(std::string_view a, std::string_view b);

// Full Unicode case mappings, independent of any locale: one character may
// map to several ("ß" upper-cases to "SS", "İ" lower-cases to "i̇"), and a
// final capital sigma lower-cases to "ς". Ill-formed input is read as U+FFFD.
std::string unicode_lower(std::string_view s);
std::string unicode_upper(std::string_view s);

// Number of Unicode scalar values (characters) in `s`.
std::size_t count_scalar_values(std::string_view s);

// The first `n` scalar values of `s` (all of `s` when it has no more); never
// splits a character.
std::string_view truncate_scalar_values(std::string_view s, std::size_t n);

// The longest prefix of `s` that has at most `max_bytes` bytes and ends on a
// character boundary.
std::string_view truncate_utf8_bytes(std::string_view s, std::size_t max_bytes);

// Unicode Alphabetic property (letters of every script, A-Z and a-z included).
bool is_alphabetic(char32_t c);
// General categories Nd, Nl and No (0-9 and the numbers of other scripts).
bool is_numeric(char32_t c);
// General category Nd only (decimal digits of any script).
bool is_decimal_digit(char32_t c);
// is_alphabetic or is_numeric.
bool is_alphanumeric(char32_t c);

}  // namespace tarnwell::util
