#pragma once
// JSON text writers. One escaping and one number form everywhere:
//  - strings: only the quotation mark, the backslash and control characters
//    below 0x20 are escaped (\b \t \n \f \r, the rest as \u00xx with lower-case
//    hex); everything else is written as its UTF-8 bytes; an invalid UTF-8
//    sequence becomes U+FFFD;
//  - floats: the shortest text that reads back as the same double, a whole
//    number with ".0" (100.0), exponents as 1e16 / 1.5e-7; NaN and infinities
//    are written as null;
//  - objects in the order the value holds them: byte order for
//    nlohmann::json, insertion (declaration) order for nlohmann::ordered_json.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/json_value.hpp"

namespace tarnwell::util {

// No white space at all.
std::string json_compact(const nlohmann::json& value);
std::string json_compact(const nlohmann::ordered_json& value);
std::string json_compact(const JsonValue& value);

// Two spaces per level, one member or element per line, ": " after a name,
// "[]" and "{}" for empty containers, no final line feed.
std::string json_pretty(const nlohmann::json& value);
std::string json_pretty(const nlohmann::ordered_json& value);
std::string json_pretty(const JsonValue& value);

// The number forms above: "100.0", "0.1", "1e16", "-0.0"; "null" when not finite.
std::string format_json_double(double value);
// The same layout for a single-precision value, with its own shortest digits
// (0.7f gives "0.7").
std::string format_json_float(float value);
// The double whose text is the float's shortest text: put a float into a
// nlohmann value so that it prints as the float does (0.7f gives 0.7, not
// 0.699999988079071).
double json_double_from_float(float value);

// Appends `s` as a JSON string (quotes included) to `out`.
void append_json_string(std::string& out, std::string_view s);
std::string json_quote(std::string_view s);

}  // namespace tarnwell::util
