#pragma once
// The text rules detection uses, in the forms it needs them; the rules
// themselves are the shared ones of util/unicode. Lengths are UTF-8 bytes;
// "white space" is the Unicode White_Space property.

#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::scanner::text {

bool is_ascii_digit(char c);
bool is_ascii_letter(char c);
bool is_ascii_upper(char c);

// A to Z become a to z; every other byte stays.
std::string ascii_lower(std::string_view s);
// Full Unicode upper-casing (root locale), so one character may become several.
std::string unicode_upper(std::string_view s);

// Without leading and trailing white space.
std::string_view trim(std::string_view s);
// Without leading white space.
std::string_view trim_start(std::string_view s);
// The non-empty pieces between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view s);
// `s` with every white-space character removed.
std::string remove_white_space(std::string_view s);

// Number of Unicode scalar values in a UTF-8 text.
std::size_t char_count(std::string_view s);
// Byte length of the first `n` characters of `s` (all of it when shorter).
std::size_t prefix_bytes(std::string_view s, std::size_t n);

// The largest cut at or below `limit` that does not split a UTF-8 character.
std::size_t floor_char_boundary(std::string_view s, std::size_t limit);

// True when `keyword` occurs in `lower_text` as a whole word (a keyword of
// several words as that phrase): no letter or digit of any script directly
// before it or after it, though it may be followed by "s" or "es" (plurals).
// An end of the keyword that is not an ASCII letter or digit needs no
// boundary on that side. Keyword rules that derive a type or a sensitivity
// all match this way.
bool contains_whole_word(std::string_view lower_text, std::string_view keyword);

}  // namespace tarnwell::scanner::text
