#pragma once
// The strict reader's value: a JSON tree that keeps what a DOM parse loses.
// Object members stay in text order and a repeated key stays repeated, so a
// record decoder can refuse it; every node remembers its byte offsets in the
// source text, so errors can name a line and column. See json.md.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tarnwell::util {

// Offset of a node that did not come from text (built in memory or converted
// from nlohmann::json); errors about such nodes carry no position.
inline constexpr std::size_t kNoOffset = std::numeric_limits<std::size_t>::max();

// Nesting limit of arrays and objects: the 128th nested container is refused
// with "recursion limit exceeded".
inline constexpr int kDefaultJsonDepth = 128;

// An error of the JSON reader. `line` is 0 when the error has no position;
// otherwise line and column are 1-based line and byte column as reported in
// the text "{message} at line {line} column {column}".
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message, followed by " at line L column C" when it has a position.
  std::string text() const;
  // Lets a JsonError flow into a Result<T, std::string> (TW_TRY, Err{}).
  operator std::string() const { return text(); }
};

enum class JsonKind : std::uint8_t {
  null,
  boolean,
  unsigned_integer,  // a non-negative integer that fits 64 bits unsigned
  signed_integer,    // a negative integer that fits 64 bits signed
  floating,          // a fraction, an exponent, -0 or an integer too big for the above
  string,
  array,
  object,
};

struct JsonMember;

struct JsonValue {
  JsonKind kind = JsonKind::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;
  std::int64_t signed_integer = 0;
  double floating = 0;
  std::string string;
  std::vector<JsonValue> elements;  // array
  std::vector<JsonMember> members;  // object, in text order, repeats kept

  // Byte offsets in the source: `begin` at the first byte of the value,
  // `end` just past its last byte. kNoOffset when not from text.
  std::size_t begin = kNoOffset;
  std::size_t end = kNoOffset;
  // Set on every array or object that a syntax error cut short (only in a
  // partial parse, see parse_json_partial).
  bool truncated = false;

  bool is_null() const { return kind == JsonKind::null; }
  bool is_string() const { return kind == JsonKind::string; }
  bool is_array() const { return kind == JsonKind::array; }
  bool is_object() const { return kind == JsonKind::object; }
  bool is_number() const {
    return kind == JsonKind::unsigned_integer || kind == JsonKind::signed_integer ||
           kind == JsonKind::floating;
  }

  // The value of the last member named `key`, or nullptr (objects only).
  const JsonValue* find(std::string_view key) const;

  static JsonValue make_null();
  static JsonValue make_bool(bool b);
  static JsonValue make_unsigned(std::uint64_t u);
  static JsonValue make_signed(std::int64_t i);  // a non-negative i becomes unsigned
  static JsonValue make_double(double d);
  static JsonValue make_string(std::string s);
  static JsonValue make_array();
  static JsonValue make_array(std::vector<JsonValue> elements);
  static JsonValue make_object();
  static JsonValue make_object(std::vector<JsonMember> members);
};

struct JsonMember {
  std::string key;
  JsonValue value;
  // Offset just past the key's closing quote (kNoOffset when not from text).
  std::size_t key_end = kNoOffset;
  // False only in a partial parse, for a key whose value the text never gave.
  bool has_value = true;
};

inline JsonValue JsonValue::make_null() { return JsonValue{}; }

struct JsonParseOptions {
  int max_depth = kDefaultJsonDepth;
};

// Parses exactly one JSON value, optionally surrounded by white space
// (space, tab, line feed, carriage return). Fails with the reader's syntax
// error and its position ("trailing characters at line 1 column 5", "EOF
// while parsing a value at line 1 column 0", "key must be a string ...").
// Strings must be valid UTF-8; \u escapes must pair surrogates.
Result<JsonValue, JsonError> parse_json(std::string_view text, const JsonParseOptions& options = {});

// What a streaming reader would have seen before its first syntax error: the
// tree up to that point (containers cut short are marked `truncated`, a key
// without its value has `has_value` false), and the error itself. Record
// decoders use it so that an error found in the members before the fault is
// reported ahead of the fault, as a reader that decodes while it parses would.
struct JsonPartialParse {
  bool has_root = false;  // false when the text gave no value at all
  JsonValue root;
  std::optional<JsonError> error;  // the first syntax error, if any
  // True when `error` lies after a complete root value (trailing characters).
  bool error_after_root = false;
};
JsonPartialParse parse_json_partial(std::string_view text, const JsonParseOptions& options = {});

// Line and column of a byte offset, counted as the reader counts them: lines
// from 1, columns as the number of bytes since the last line feed.
std::pair<std::size_t, std::size_t> json_position_of(std::string_view text, std::size_t offset);

// Conversions to and from nlohmann values for handlers. to_nlohmann keeps the
// last of repeated keys (objects come out in byte order of their keys).
// from_nlohmann gives a value without positions; it fails only past the
// depth limit.
nlohmann::json to_nlohmann(const JsonValue& value);
nlohmann::ordered_json to_nlohmann_ordered(const JsonValue& value);
Result<JsonValue, JsonError> from_nlohmann(const nlohmann::json& value, int max_depth = kDefaultJsonDepth);
Result<JsonValue, JsonError> from_nlohmann(const nlohmann::ordered_json& value,
                                           int max_depth = kDefaultJsonDepth);

// Parses straight into a plain value, with the same syntax errors and depth
// limit as parse_json and the last of repeated keys kept. For outside text
// that needs no record rules (a request body, a line of a JSON-lines file); it
// costs far less memory than the reader's tree.
Result<nlohmann::json, JsonError> parse_json_to_nlohmann(std::string_view text,
                                                         const JsonParseOptions& options = {});

}  // namespace tarnwell::util
