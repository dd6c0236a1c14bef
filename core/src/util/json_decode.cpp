#include "util/json_decode.hpp"

#include <unicode/uchar.h>

#include <cmath>
#include <cstdio>

#include "util/json_write.hpp"

namespace tarnwell::util {

namespace {

// Floats in messages: the writer's shortest form, with the reader's words
// for the values JSON cannot hold.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  return format_json_double(d);
}

bool printable(UChar32 cp) {
  if (cp == ' ') return true;
  switch (u_charType(cp)) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

// Decodes one UTF-8 character (input is valid UTF-8: the parser checks it).
UChar32 next_char(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  UChar32 cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

}  // namespace

std::string json_debug_quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    UChar32 cp = next_char(s, i);
    switch (cp) {
      case 0:
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND) || !printable(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string json_one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

std::string JsonDecodeContext::describe(const JsonValue& v) const {
  bool hide = in_secret();
  switch (v.kind) {
    case JsonKind::null:
      return "null";
    case JsonKind::boolean:
      if (hide) return "boolean";
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case JsonKind::unsigned_integer:
      if (hide) return "integer";
      return "integer `" + std::to_string(v.unsigned_integer) + "`";
    case JsonKind::signed_integer:
      if (hide) return "integer";
      return "integer `" + std::to_string(v.signed_integer) + "`";
    case JsonKind::floating:
      if (hide) return "floating point";
      return "floating point `" + float_text(v.floating) + "`";
    case JsonKind::string:
      if (hide) return "string";
      return "string " + json_debug_quote(v.string);
    case JsonKind::array:
      return "sequence";
    case JsonKind::object:
      return "map";
  }
  return "value";
}

JsonError JsonDecodeContext::error_at(std::string message, std::size_t offset) const {
  JsonError e{std::move(message)};
  if (from_text_ && offset != kNoOffset) {
    auto [line, column] = json_position_of(source_, offset);
    e.line = line;
    e.column = column;
  }
  return e;
}

JsonError JsonDecodeContext::invalid_type(const JsonValue& found, std::string_view expected) const {
  // A reader refusing a scalar has consumed it; it refuses an array or
  // object on sight of its opening bracket.
  std::size_t at = (found.is_array() || found.is_object()) ? found.begin : found.end;
  return error_at("invalid type: " + describe(found) + ", expected " + std::string(expected), at);
}

JsonError JsonDecodeContext::invalid_value(const JsonValue& found, std::string_view expected) const {
  std::size_t at = (found.is_array() || found.is_object()) ? found.begin : found.end;
  return error_at("invalid value: " + describe(found) + ", expected " + std::string(expected), at);
}

JsonError JsonDecodeContext::unknown_variant(std::string_view name,
                                             std::span<const std::string_view> expected,
                                             std::size_t end_offset) const {
  std::string shown =
      in_secret() ? std::string("unknown variant") : "unknown variant `" + std::string(name) + "`";
  if (expected.empty()) return error_at(shown + ", there are no variants", end_offset);
  return error_at(shown + ", expected " + json_one_of(expected), end_offset);
}

JsonError JsonDecodeContext::missing_field(std::string_view name, const JsonValue& object) const {
  return error_at("missing field `" + std::string(name) + "`", object.end);
}

JsonError JsonDecodeContext::duplicate_field(std::string_view name, const JsonMember& member) const {
  std::size_t at = member.key_end == kNoOffset ? kNoOffset : json_detail::skip_ws(source_, member.key_end);
  return error_at("duplicate field `" + std::string(name) + "`", at);
}

JsonError JsonDecodeContext::invalid_length(std::size_t length, std::string_view expected,
                                            std::size_t offset) const {
  return error_at("invalid length " + std::to_string(length) + ", expected " + std::string(expected), offset);
}

JsonError JsonDecodeContext::syntax_error() const {
  if (syntax_error_) return *syntax_error_;
  return JsonError{"EOF while parsing a value"};
}

JsonError JsonDecodeContext::place(JsonError error, const JsonValue& child, char closer) const {
  if (!from_text_ || error.line != 0 || child.end == kNoOffset) return error;
  std::size_t at = json_detail::skip_ws(source_, child.end);
  if (at < source_.size() && source_[at] == closer) ++at;
  auto [line, column] = json_position_of(source_, at);
  error.line = line;
  error.column = column;
  return error;
}

JsonError json_array_too_long(const JsonValue& v, JsonDecodeContext& ctx, std::size_t members) {
  if (ctx.from_text() && v.elements[members].begin != kNoOffset)
    return ctx.error_at("trailing characters", std::min(ctx.source().size(), v.elements[members].begin + 1));
  return JsonError{"invalid length " + std::to_string(v.elements.size()) +
                   ", expected fewer elements in array"};
}

Result<void, JsonError> json_unit_variant(const JsonValue* payload, JsonDecodeContext& ctx) {
  if (payload == nullptr || payload->is_null()) return {};
  return Err{ctx.invalid_type(*payload, "unit")};
}

namespace json_detail {

std::size_t skip_ws(std::string_view s, std::size_t offset) {
  while (offset < s.size() &&
         (s[offset] == ' ' || s[offset] == '\n' || s[offset] == '\t' || s[offset] == '\r'))
    ++offset;
  return offset;
}

JsonResult<std::size_t> variant_identifier(const JsonValue& v, JsonDecodeContext& ctx,
                                           std::span<const std::string_view> names) {
  if (v.is_string()) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == v.string) return i;
    return Err{ctx.unknown_variant(v.string, names, v.end)};
  }
  return Err{ctx.invalid_type(v, "variant identifier")};
}

JsonError variant_expected_value(const JsonValue&, JsonDecodeContext& ctx, std::size_t offset) {
  return ctx.error_at("expected value", std::min(offset, ctx.source().size()));
}

JsonResult<std::int64_t> read_signed(const JsonValue& v, JsonDecodeContext& ctx, std::int64_t lo,
                                     std::int64_t hi, std::string_view name) {
  switch (v.kind) {
    case JsonKind::unsigned_integer:
      if (v.unsigned_integer <= static_cast<std::uint64_t>(hi))
        return static_cast<std::int64_t>(v.unsigned_integer);
      return Err{ctx.invalid_value(v, name)};
    case JsonKind::signed_integer:
      if (v.signed_integer >= lo && v.signed_integer <= hi) return v.signed_integer;
      return Err{ctx.invalid_value(v, name)};
    default:
      return Err{ctx.invalid_type(v, name)};
  }
}

JsonResult<std::uint64_t> read_unsigned(const JsonValue& v, JsonDecodeContext& ctx, std::uint64_t hi,
                                        std::string_view name) {
  switch (v.kind) {
    case JsonKind::unsigned_integer:
      if (v.unsigned_integer <= hi) return v.unsigned_integer;
      return Err{ctx.invalid_value(v, name)};
    case JsonKind::signed_integer:
      return Err{ctx.invalid_value(v, name)};
    default:
      return Err{ctx.invalid_type(v, name)};
  }
}

JsonResult<double> read_double(const JsonValue& v, JsonDecodeContext& ctx, std::string_view name) {
  switch (v.kind) {
    case JsonKind::unsigned_integer:
      return static_cast<double>(v.unsigned_integer);
    case JsonKind::signed_integer:
      return static_cast<double>(v.signed_integer);
    case JsonKind::floating:
      return v.floating;
    default:
      return Err{ctx.invalid_type(v, name)};
  }
}

}  // namespace json_detail

JsonResult<std::string> JsonReader<std::string>::read(const JsonValue& v, JsonDecodeContext& ctx) {
  if (!v.is_string()) return Err{ctx.invalid_type(v, "a string")};
  return v.string;
}

JsonResult<bool> JsonReader<bool>::read(const JsonValue& v, JsonDecodeContext& ctx) {
  if (v.kind != JsonKind::boolean) return Err{ctx.invalid_type(v, "a boolean")};
  return v.boolean;
}

JsonResult<nlohmann::json> JsonReader<nlohmann::json>::read(const JsonValue& v, JsonDecodeContext& ctx) {
  if (v.truncated) return Err{ctx.syntax_error()};
  return to_nlohmann(v);
}

JsonResult<nlohmann::ordered_json> JsonReader<nlohmann::ordered_json>::read(const JsonValue& v,
                                                                            JsonDecodeContext& ctx) {
  if (v.truncated) return Err{ctx.syntax_error()};
  return to_nlohmann_ordered(v);
}

JsonResult<JsonValue> JsonReader<JsonValue>::read(const JsonValue& v, JsonDecodeContext& ctx) {
  if (v.truncated) return Err{ctx.syntax_error()};
  return v;
}

}  // namespace tarnwell::util
