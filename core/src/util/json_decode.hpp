#pragma once
// Declarative record decoding over JsonValue. One JsonRecord per record type
// lists its members (name, type, required / optional / defaulted, secret);
// the decoder gives the reader's fixed error texts:
//   missing field `x`            duplicate field `x`
//   invalid type: {found}, expected {what}
//   invalid value: integer `70000`, expected u16
//   unknown variant `x`, expected one of `a`, `b`, `c`
//   invalid length N, expected struct X with M elements
// Read from text, errors carry " at line L column C"; read from an nlohmann
// value (already parsed, repeated keys already merged) they carry none.
//
// A record reader is a few lines:
//   struct Conn { std::string host; std::uint16_t port = 0; std::optional<std::string> db;
//                 std::string password; std::uint64_t timeout = 10; };
//   const JsonRecord<Conn>& conn_record() {
//     static const JsonRecord<Conn> r{"Conn", {
//         json_field("host", &Conn::host),
//         json_field("port", &Conn::port),
//         json_optional("db", &Conn::db),
//         json_field("password", &Conn::password).secret(),
//         json_default("timeout", &Conn::timeout, std::uint64_t{10}),
//     }};
//     return r;
//   }
//   JsonResult<Conn> a = read_json_text(text, conn_record());
//   JsonResult<Conn> b = read_json_value(nlohmann_value, conn_record());
//
// A reader is anything callable as (const JsonValue&, JsonDecodeContext&)
// returning JsonResult<T>: a JsonRecord, a JsonEnum, a lambda, or
// JsonReader<T>::read for the built-in types (strings, bool, every integer
// type, float, double, std::optional, std::vector, std::map with string keys,
// nlohmann::json, JsonValue).

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace tarnwell::util {

template <class T>
using JsonResult = Result<T, JsonError>;

// Where a decode stands: the source text (for positions; empty when decoding
// a value that did not come from text), the syntax error of a partial parse,
// and whether the member being read is a secret.
class JsonDecodeContext {
 public:
  // Decoding a value without positions (converted from nlohmann::json).
  JsonDecodeContext() = default;
  // Decoding a value parsed from `source`; `syntax_error` is the partial
  // parse's error, reported when the decoder reaches a truncated node. Both
  // must outlive the context.
  explicit JsonDecodeContext(std::string_view source, const JsonError* syntax_error = nullptr)
      : source_(source), from_text_(true), syntax_error_(syntax_error) {}

  bool from_text() const { return from_text_; }
  bool in_secret() const { return secret_depth_ > 0; }

  // Marks the members read while alive as secret: their input never appears
  // in an error text.
  class SecretScope {
   public:
    SecretScope(JsonDecodeContext& ctx, bool active) : ctx_(ctx), active_(active) {
      if (active_) ++ctx_.secret_depth_;
    }
    ~SecretScope() {
      if (active_) --ctx_.secret_depth_;
    }
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;

   private:
    JsonDecodeContext& ctx_;
    bool active_;
  };

  // The found-part of an invalid-type error: null, boolean `true`, integer
  // `5`, floating point `1.5`, string "abc", sequence, map. Inside a secret
  // the value itself is left out ("integer", "string").
  std::string describe(const JsonValue& found) const;

  // An error at byte offset `offset` of the source (no position when not
  // from text or offset is kNoOffset).
  JsonError error_at(std::string message, std::size_t offset) const;
  // "invalid type: {describe(found)}, expected {expected}", positioned where
  // the reader stands after looking at `found`.
  JsonError invalid_type(const JsonValue& found, std::string_view expected) const;
  // "invalid value: {describe(found)}, expected {expected}".
  JsonError invalid_value(const JsonValue& found, std::string_view expected) const;
  // "unknown variant `name`, expected one of ...", positioned at end_offset
  // (the end of the name's string).
  JsonError unknown_variant(std::string_view name, std::span<const std::string_view> expected,
                            std::size_t end_offset) const;
  JsonError missing_field(std::string_view name, const JsonValue& object) const;
  JsonError duplicate_field(std::string_view name, const JsonMember& member) const;
  // "invalid length N, expected {expected}" at offset.
  JsonError invalid_length(std::size_t length, std::string_view expected, std::size_t offset) const;
  // The syntax error of the partial parse (a truncated node was reached).
  JsonError syntax_error() const;
  // Gives a positionless error the place where a container reading `child`
  // stands when the error reaches it (past `child`, white space and, when it
  // follows, `closer`). Errors that have a position, and every error when not
  // from text, pass unchanged.
  JsonError place(JsonError error, const JsonValue& child, char closer) const;

  std::string_view source() const { return source_; }

  // A context for a value the reader has taken in whole before decoding it
  // (the members of an internally tagged variant): errors found in it carry
  // no position of their own and take the place of the enclosing container.
  JsonDecodeContext buffered() const {
    JsonDecodeContext c;
    c.secret_depth_ = secret_depth_;
    return c;
  }

 private:
  std::string_view source_;
  bool from_text_ = false;
  const JsonError* syntax_error_ = nullptr;
  int secret_depth_ = 0;
};

// The list of an unknown-variant error: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string json_one_of(std::span<const std::string_view> names);

// A string as the reader quotes it in messages: in double quotes; the quote,
// the backslash, line feed, carriage return, tab and NUL escaped with a
// backslash, other control and non-printing characters as \u{hex}.
std::string json_debug_quote(std::string_view s);

// ---------------------------------------------------------------------------
// Readers of the built-in types.

template <class T, class Enable = void>
struct JsonReader;

template <>
struct JsonReader<std::string> {
  static JsonResult<std::string> read(const JsonValue& v, JsonDecodeContext& ctx);
};

template <>
struct JsonReader<bool> {
  static JsonResult<bool> read(const JsonValue& v, JsonDecodeContext& ctx);
};

namespace json_detail {
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1)
      return "i8";
    else if constexpr (sizeof(T) == 2)
      return "i16";
    else if constexpr (sizeof(T) == 4)
      return "i32";
    else
      return "i64";
  } else {
    if constexpr (sizeof(T) == 1)
      return "u8";
    else if constexpr (sizeof(T) == 2)
      return "u16";
    else if constexpr (sizeof(T) == 4)
      return "u32";
    else
      return "u64";
  }
}
// Range-checks a JSON integer into [lo, hi]; fractions are refused.
JsonResult<std::int64_t> read_signed(const JsonValue& v, JsonDecodeContext& ctx, std::int64_t lo,
                                     std::int64_t hi, std::string_view name);
JsonResult<std::uint64_t> read_unsigned(const JsonValue& v, JsonDecodeContext& ctx, std::uint64_t hi,
                                        std::string_view name);
JsonResult<double> read_double(const JsonValue& v, JsonDecodeContext& ctx, std::string_view name);
}  // namespace json_detail

// Integers: a JSON integer in range; a fraction or exponent (even 1.0) is an
// invalid type, a negative for an unsigned type or a number out of range an
// invalid value. Nothing is converted.
template <class T>
struct JsonReader<
    T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
  static JsonResult<T> read(const JsonValue& v, JsonDecodeContext& ctx) {
    constexpr auto name = json_detail::integer_name<T>();
    if constexpr (std::is_signed_v<T>) {
      auto r = json_detail::read_signed(v, ctx, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                        name);
      if (!r) return Err{std::move(r).error()};
      return static_cast<T>(*r);
    } else {
      auto r = json_detail::read_unsigned(v, ctx, std::numeric_limits<T>::max(), name);
      if (!r) return Err{std::move(r).error()};
      return static_cast<T>(*r);
    }
  }
};

// Any JSON number; float takes the nearest single-precision value without a
// range check (callers that need one check it themselves).
template <class T>
struct JsonReader<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static JsonResult<T> read(const JsonValue& v, JsonDecodeContext& ctx) {
    auto r = json_detail::read_double(v, ctx, sizeof(T) == 4 ? "f32" : "f64");
    if (!r) return Err{std::move(r).error()};
    return static_cast<T>(*r);
  }
};

// Null is none; anything else is read as T.
template <class T>
struct JsonReader<std::optional<T>> {
  static JsonResult<std::optional<T>> read(const JsonValue& v, JsonDecodeContext& ctx) {
    if (v.is_null()) return std::optional<T>{};
    auto r = JsonReader<T>::read(v, ctx);
    if (!r) return Err{std::move(r).error()};
    return std::optional<T>{std::move(r).value()};
  }
};

// Any JSON value, kept whole (the last of repeated keys).
template <>
struct JsonReader<nlohmann::json> {
  static JsonResult<nlohmann::json> read(const JsonValue& v, JsonDecodeContext& ctx);
};
template <>
struct JsonReader<nlohmann::ordered_json> {
  static JsonResult<nlohmann::ordered_json> read(const JsonValue& v, JsonDecodeContext& ctx);
};
template <>
struct JsonReader<JsonValue> {
  static JsonResult<JsonValue> read(const JsonValue& v, JsonDecodeContext& ctx);
};

// A reader: callable as (const JsonValue&, JsonDecodeContext&) -> JsonResult<T>.
template <class F>
using json_reader_result_t =
    std::remove_cvref_t<std::invoke_result_t<const F&, const JsonValue&, JsonDecodeContext&>>;
template <class F>
using json_reader_value_t = typename json_reader_result_t<F>::value_type;

template <class T>
struct JsonDefaultReader {
  JsonResult<T> operator()(const JsonValue& v, JsonDecodeContext& ctx) const {
    return JsonReader<T>::read(v, ctx);
  }
};

// Sequences with a reader for the elements; a JSON array only.
template <class Reader>
JsonResult<std::vector<json_reader_value_t<Reader>>> read_json_array(const JsonValue& v,
                                                                     JsonDecodeContext& ctx,
                                                                     const Reader& element) {
  using T = json_reader_value_t<Reader>;
  if (!v.is_array()) return Err{ctx.invalid_type(v, "a sequence")};
  std::vector<T> out;
  out.reserve(v.elements.size());
  for (const auto& e : v.elements) {
    auto r = element(e, ctx);
    if (!r) return Err{ctx.place(std::move(r).error(), e, ']')};
    out.push_back(std::move(r).value());
  }
  if (v.truncated) return Err{ctx.syntax_error()};
  return out;
}

// Maps keyed by text: a JSON object whose values the reader takes; a key
// given twice keeps its last value.
template <class Reader>
JsonResult<std::map<std::string, json_reader_value_t<Reader>>> read_json_map(const JsonValue& v,
                                                                             JsonDecodeContext& ctx,
                                                                             const Reader& value_reader) {
  using T = json_reader_value_t<Reader>;
  if (!v.is_object()) return Err{ctx.invalid_type(v, "a map")};
  std::map<std::string, T> out;
  for (const auto& m : v.members) {
    if (!m.has_value) return Err{ctx.syntax_error()};
    auto r = value_reader(m.value, ctx);
    if (!r) return Err{ctx.place(std::move(r).error(), m.value, '}')};
    out.insert_or_assign(m.key, std::move(r).value());
  }
  if (v.truncated) return Err{ctx.syntax_error()};
  return out;
}

template <class T>
struct JsonReader<std::vector<T>> {
  static JsonResult<std::vector<T>> read(const JsonValue& v, JsonDecodeContext& ctx) {
    return read_json_array(v, ctx, JsonDefaultReader<T>{});
  }
};

template <class T>
struct JsonReader<std::map<std::string, T>> {
  static JsonResult<std::map<std::string, T>> read(const JsonValue& v, JsonDecodeContext& ctx) {
    return read_json_map(v, ctx, JsonDefaultReader<T>{});
  }
};

// Optional with a reader for the present value: null is none.
template <class Reader>
JsonResult<std::optional<json_reader_value_t<Reader>>> read_json_optional(const JsonValue& v,
                                                                          JsonDecodeContext& ctx,
                                                                          const Reader& reader) {
  using T = json_reader_value_t<Reader>;
  if (v.is_null()) return std::optional<T>{};
  auto r = reader(v, ctx);
  if (!r) return Err{std::move(r).error()};
  return std::optional<T>{std::move(r).value()};
}

// ---------------------------------------------------------------------------
// Enumerations.

// Picks a variant by name from a JSON string ("email") or from a one-member
// object ({"email": null}, {"custom": "x"}), then calls
//   make(index_in_names, payload)   payload nullptr for the string form
// which decides what the variant needs of its payload (json_unit_variant,
// json_newtype_variant). An unrecognised name fails with "unknown variant",
// listing `names` in order.
template <class F>
auto read_json_variant(const JsonValue& v, JsonDecodeContext& ctx, std::span<const std::string_view> names,
                       const F& make) -> std::invoke_result_t<const F&, std::size_t, const JsonValue*>;

// A unit variant: no payload, or a null one.
Result<void, JsonError> json_unit_variant(const JsonValue* payload, JsonDecodeContext& ctx);

// A variant that carries a value: the string form is refused ("invalid type:
// unit variant, expected newtype variant"); the payload is read by `reader`.
template <class Reader>
JsonResult<json_reader_value_t<Reader>> json_newtype_variant(const JsonValue* payload, JsonDecodeContext& ctx,
                                                             const Reader& reader);

// An internally tagged union: a JSON object whose member `tag_key` (anywhere
// among the members) names the variant. Missing, it fails with "missing
// field `type`"; given twice, "duplicate field `type`"; an unrecognised name
// gives "unknown variant" listing `names`; a value that is not an object
// gives "invalid type: ..., expected {expected}" (for example "internally
// tagged enum LLMProvider"). Then
//   make(index_in_names, object, variant_ctx)
// reads the variant's members from the whole object (a JsonRecord ignores the
// tag as an unknown key) in a buffered context.
template <class F>
auto read_json_tagged(const JsonValue& v, JsonDecodeContext& ctx, std::string_view tag_key,
                      std::string_view expected, std::span<const std::string_view> names, const F& make)
    -> std::invoke_result_t<const F&, std::size_t, const JsonValue&, JsonDecodeContext&>;

// A closed enumeration of unit variants. Several names may give one value
// (aliases); the error's list holds every name in the order given.
template <class E>
class JsonEnum {
 public:
  explicit JsonEnum(std::vector<std::pair<std::string_view, E>> names) : entries_(std::move(names)) {
    names_.reserve(entries_.size());
    for (const auto& [n, e] : entries_) names_.push_back(n);
  }
  JsonResult<E> operator()(const JsonValue& v, JsonDecodeContext& ctx) const {
    return read_json_variant(v, ctx, names_, [&](std::size_t i, const JsonValue* payload) -> JsonResult<E> {
      auto st = json_unit_variant(payload, ctx);
      if (!st) return Err{std::move(st).error()};
      return entries_[i].second;
    });
  }
  std::span<const std::string_view> names() const { return names_; }

 private:
  std::vector<std::pair<std::string_view, E>> entries_;
  std::vector<std::string_view> names_;
};

// ---------------------------------------------------------------------------
// Records.

enum class JsonPresence {
  required,   // missing: "missing field `x`"; short array: invalid length
  optional,   // missing: none; short array: invalid length
  defaulted,  // missing or short array: the default
};

// Whether a record may also be given as a JSON array of its members in
// declaration order.
enum class JsonArrayForm { accepted, refused };

template <class R>
struct JsonField {
  std::string name;
  std::vector<std::string> aliases;  // further keys that fill the same member
  JsonPresence presence = JsonPresence::required;
  bool is_secret = false;
  std::function<Result<void, JsonError>(R&, const JsonValue&, JsonDecodeContext&)> read;
  std::function<void(R&)> fill_default;  // optional: none; defaulted: the default

  // The member's input never appears in an error text (keys, passwords).
  JsonField secret() && {
    is_secret = true;
    return std::move(*this);
  }
  // Another key for this member; giving both is a duplicate field.
  JsonField alias(std::string key) && {
    aliases.push_back(std::move(key));
    return std::move(*this);
  }
  // A defaulted member that the array form must still reach: a missing key
  // takes the default, an array that ends before it is too short.
  JsonField required_in_array() && {
    array_required = true;
    return std::move(*this);
  }
  bool array_required = false;
};

namespace json_detail {
template <class R, class T, class Reader>
JsonField<R> make_field(std::string name, T R::*member, JsonPresence presence, Reader reader,
                        std::function<void(R&)> fill_default) {
  JsonField<R> f;
  f.name = std::move(name);
  f.presence = presence;
  f.read = [member, reader = std::move(reader)](R& out, const JsonValue& v,
                                                JsonDecodeContext& ctx) -> Result<void, JsonError> {
    auto r = reader(v, ctx);
    if (!r) return Err{std::move(r).error()};
    out.*member = std::move(r).value();
    return {};
  };
  f.fill_default = std::move(fill_default);
  return f;
}
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace json_detail

// A required member read with JsonReader<T>, or with `reader`.
template <class R, class T>
JsonField<R> json_field(std::string name, T R::*member) {
  return json_detail::make_field<R, T>(std::move(name), member, JsonPresence::required,
                                       JsonDefaultReader<T>{}, nullptr);
}
template <class R, class T, class Reader>
JsonField<R> json_field(std::string name, T R::*member, Reader reader) {
  return json_detail::make_field<R, T>(std::move(name), member, JsonPresence::required, std::move(reader),
                                       nullptr);
}

// An optional member (std::optional<T>): missing or null is none. `reader`,
// when given, reads the present value (a T).
template <class R, class T>
JsonField<R> json_optional(std::string name, std::optional<T> R::*member) {
  return json_detail::make_field<R, std::optional<T>>(std::move(name), member, JsonPresence::optional,
                                                      JsonDefaultReader<std::optional<T>>{},
                                                      [member](R& r) { r.*member = std::nullopt; });
}
template <class R, class T, class Reader>
JsonField<R> json_optional(std::string name, std::optional<T> R::*member, Reader reader) {
  auto opt = [reader = std::move(reader)](const JsonValue& v, JsonDecodeContext& ctx) {
    return read_json_optional(v, ctx, reader);
  };
  return json_detail::make_field<R, std::optional<T>>(std::move(name), member, JsonPresence::optional,
                                                      std::move(opt),
                                                      [member](R& r) { r.*member = std::nullopt; });
}

// A member with a default: missing (or cut off in the array form) takes
// `def`, which is a T or a callable giving one (called once per use, in
// declaration order). Null is read by the member's type: none for a
// std::optional member, an invalid type otherwise. The two-argument form
// defaults to T{}.
template <class R, class T>
JsonField<R> json_default(std::string name, T R::*member) {
  return json_detail::make_field<R, T>(std::move(name), member, JsonPresence::defaulted,
                                       JsonDefaultReader<T>{}, [member](R& r) { r.*member = T{}; });
}
namespace json_detail {
template <class R, class T, class D>
std::function<void(R&)> default_filler(T R::*member, D def) {
  if constexpr (std::is_invocable_r_v<T, const D&>) {
    return [member, def = std::move(def)](R& r) { r.*member = def(); };
  } else {
    return [member, value = T(std::move(def))](R& r) { r.*member = value; };
  }
}
}  // namespace json_detail

template <class R, class T, class D>
JsonField<R> json_default(std::string name, T R::*member, D def) {
  return json_detail::make_field<R, T>(std::move(name), member, JsonPresence::defaulted,
                                       JsonDefaultReader<T>{},
                                       json_detail::default_filler<R, T, D>(member, std::move(def)));
}
template <class R, class T, class D, class Reader>
JsonField<R> json_default(std::string name, T R::*member, D def, Reader reader) {
  return json_detail::make_field<R, T>(std::move(name), member, JsonPresence::defaulted, std::move(reader),
                                       json_detail::default_filler<R, T, D>(member, std::move(def)));
}

// A record: its name (errors say "struct {name}"), its members in
// declaration order, and whether the array form is accepted. R must be
// default-constructible. Decoding:
//  - an object: members in input order; unknown keys are skipped (their
//    values must still be well-formed); a member given twice fails with
//    "duplicate field `x`"; a member's value error fails at once; after the
//    last member the required members are checked in declaration order
//    ("missing field `x`"), then the others take their defaults;
//  - an array (when accepted): the members by position; a short array gives
//    the defaults of the defaulted members it leaves out and fails with
//    "invalid length {position}, expected struct {name} with {count}
//    elements" at the first other member it leaves out; a longer array fails;
//  - anything else: "invalid type: ..., expected struct {name}".
template <class R>
class JsonRecord {
 public:
  JsonRecord(std::string name, std::vector<JsonField<R>> fields,
             JsonArrayForm array_form = JsonArrayForm::accepted)
      : name_(std::move(name)), fields_(std::move(fields)), array_form_(array_form) {
    set_expected("struct " + name_);
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      index_.emplace(fields_[i].name, i);
      for (const auto& a : fields_[i].aliases) index_.emplace(a, i);
    }
  }

  JsonResult<R> operator()(const JsonValue& v, JsonDecodeContext& ctx) const {
    if (v.is_object()) return read_object(v, ctx);
    if (v.is_array() && array_form_ == JsonArrayForm::accepted) return read_array(v, ctx);
    return Err{ctx.invalid_type(v, expected_)};
  }

  // Names the record otherwise in errors, in place of "struct {name}" (for
  // example "struct variant LLMProvider::Ollama"); the array form's length
  // error follows it.
  JsonRecord described_as(std::string expected) && {
    set_expected(std::move(expected));
    return std::move(*this);
  }

  const std::string& name() const { return name_; }
  const std::string& expected() const { return expected_; }
  const std::vector<JsonField<R>>& fields() const { return fields_; }

 private:
  void set_expected(std::string expected) {
    expected_ = std::move(expected);
    expected_length_ = expected_ + " with " + std::to_string(fields_.size()) +
                       (fields_.size() == 1 ? " element" : " elements");
  }

  JsonResult<R> read_object(const JsonValue& v, JsonDecodeContext& ctx) const {
    R out{};
    std::vector<char> seen(fields_.size(), 0);
    for (const auto& m : v.members) {
      auto it = index_.find(m.key);
      if (it == index_.end()) {
        if (!m.has_value || m.value.truncated) return Err{ctx.syntax_error()};
        continue;
      }
      const auto& f = fields_[it->second];
      if (seen[it->second]) return Err{ctx.duplicate_field(f.name, m)};
      seen[it->second] = 1;
      if (!m.has_value) return Err{ctx.syntax_error()};
      JsonDecodeContext::SecretScope guard(ctx, f.is_secret);
      auto st = f.read(out, m.value, ctx);
      if (!st) return Err{ctx.place(std::move(st).error(), m.value, '}')};
    }
    if (v.truncated) return Err{ctx.syntax_error()};
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (seen[i]) continue;
      const auto& f = fields_[i];
      if (f.presence == JsonPresence::required) return Err{ctx.missing_field(f.name, v)};
      if (f.fill_default) f.fill_default(out);
    }
    return out;
  }

  JsonResult<R> read_array(const JsonValue& v, JsonDecodeContext& ctx) const {
    R out{};
    const auto& el = v.elements;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const auto& f = fields_[i];
      if (i < el.size()) {
        JsonDecodeContext::SecretScope guard(ctx, f.is_secret);
        auto st = f.read(out, el[i], ctx);
        if (!st) return Err{ctx.place(std::move(st).error(), el[i], ']')};
        continue;
      }
      if (v.truncated) return Err{ctx.syntax_error()};
      if (f.presence != JsonPresence::defaulted || f.array_required)
        return Err{ctx.invalid_length(i, expected_length_, v.end)};
      if (f.fill_default) f.fill_default(out);
    }
    if (el.size() > fields_.size()) return Err{array_too_long(v, ctx)};
    if (v.truncated) return Err{ctx.syntax_error()};
    return out;
  }

  JsonError array_too_long(const JsonValue& v, JsonDecodeContext& ctx) const;

  std::string name_;
  std::vector<JsonField<R>> fields_;
  JsonArrayForm array_form_;
  std::string expected_;
  std::string expected_length_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The error of an array with more elements than the record has members:
// from text the reader stops at the first extra element ("trailing
// characters"); from a value it counts them ("invalid length N, expected
// fewer elements in array").
JsonError json_array_too_long(const JsonValue& v, JsonDecodeContext& ctx, std::size_t members);

template <class R>
JsonError JsonRecord<R>::array_too_long(const JsonValue& v, JsonDecodeContext& ctx) const {
  return json_array_too_long(v, ctx, fields_.size());
}

// ---------------------------------------------------------------------------
// Untagged unions.

// A value that is one of several forms told apart only by their shape: each
// reader (returning JsonResult<T> or a result convertible to T) is tried in
// order on the whole value, without positions, and the first that reads it
// gives the result. When none does: "data did not match any variant of
// untagged enum {name}", placed where the value ends. The readers' own
// errors are dropped, so nothing of the value reaches the message.
template <class T, class... Readers>
JsonResult<T> read_json_untagged(const JsonValue& v, JsonDecodeContext& ctx, std::string_view name,
                                 const Readers&... readers) {
  if (v.truncated) return Err{ctx.syntax_error()};
  std::optional<T> out;
  auto attempt = [&](const auto& reader) {
    if (out) return;
    JsonDecodeContext buffered = ctx.buffered();
    auto r = reader(v, buffered);
    if (r) out.emplace(std::move(r).value());
  };
  (attempt(readers), ...);
  if (out) return std::move(*out);
  return Err{ctx.error_at("data did not match any variant of untagged enum " + std::string(name), v.end)};
}

// ---------------------------------------------------------------------------
// Entry points.

// Reads JSON text with `reader`: exactly one value, optionally surrounded by
// white space; syntax errors, and errors of the decoder found before the
// first syntax error, carry their position.
template <class Reader>
JsonResult<json_reader_value_t<Reader>> read_json_text(std::string_view text, const Reader& reader,
                                                       const JsonParseOptions& options = {}) {
  auto parsed = parse_json_partial(text, options);
  if (!parsed.has_root) return Err{*parsed.error};
  const JsonError* truncation = parsed.error_after_root ? nullptr : (parsed.error ? &*parsed.error : nullptr);
  JsonDecodeContext ctx(text, truncation);
  auto r = reader(parsed.root, ctx);
  if (!r) return r;
  if (parsed.error) return Err{*parsed.error};
  return r;
}
template <class T>
JsonResult<T> read_json_text(std::string_view text, const JsonParseOptions& options = {}) {
  return read_json_text(text, JsonDefaultReader<T>{}, options);
}

// Reads an already parsed value (no positions in errors; a value holds each
// key once).
template <class Reader>
JsonResult<json_reader_value_t<Reader>> read_json_value(const nlohmann::json& value, const Reader& reader) {
  auto converted = from_nlohmann(value);
  if (!converted) return Err{std::move(converted).error()};
  JsonDecodeContext ctx;
  return reader(*converted, ctx);
}
template <class T>
JsonResult<T> read_json_value(const nlohmann::json& value) {
  return read_json_value(value, JsonDefaultReader<T>{});
}

// Reads a JsonValue in a given context (a member reader calling into another
// reader, or a value parsed by the caller with the text in `ctx`).
template <class Reader>
JsonResult<json_reader_value_t<Reader>> read_json(const JsonValue& value, const Reader& reader,
                                                  JsonDecodeContext& ctx) {
  return reader(value, ctx);
}

// ---------------------------------------------------------------------------
// Template definitions.

namespace json_detail {
// Text-form failures of the enumeration forms ("expected value").
JsonError variant_expected_value(const JsonValue& v, JsonDecodeContext& ctx, std::size_t offset);
std::size_t skip_ws(std::string_view s, std::size_t offset);
// The name of a variant given as a member value (the tag of a tagged union).
JsonResult<std::size_t> variant_identifier(const JsonValue& v, JsonDecodeContext& ctx,
                                           std::span<const std::string_view> names);
}  // namespace json_detail

template <class F>
auto read_json_variant(const JsonValue& v, JsonDecodeContext& ctx, std::span<const std::string_view> names,
                       const F& make) -> std::invoke_result_t<const F&, std::size_t, const JsonValue*> {
  auto find = [&](std::string_view name) -> std::size_t {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return names.size();
  };
  if (v.is_string()) {
    auto i = find(v.string);
    if (i == names.size()) return Err{ctx.unknown_variant(v.string, names, v.end)};
    return make(i, nullptr);
  }
  if (!ctx.from_text()) {
    if (!v.is_object()) return Err{ctx.invalid_type(v, "string or map")};
    if (v.members.size() != 1) return Err{JsonError{"invalid value: map, expected map with a single key"}};
    const auto& m = v.members.front();
    auto i = find(m.key);
    if (i == names.size()) return Err{ctx.unknown_variant(m.key, names, kNoOffset)};
    return make(i, &m.value);
  }
  // From text the object form is read as a reader that decodes while it
  // parses: the name first, then the payload, then the closing brace.
  if (!v.is_object()) return Err{json_detail::variant_expected_value(v, ctx, v.begin + 1)};
  if (v.members.empty()) {
    if (v.truncated) return Err{ctx.syntax_error()};
    return Err{json_detail::variant_expected_value(v, ctx, v.end)};
  }
  const auto& m = v.members.front();
  auto i = find(m.key);
  if (i == names.size()) return Err{ctx.unknown_variant(m.key, names, m.key_end)};
  if (!m.has_value) return Err{ctx.syntax_error()};
  auto r = make(i, &m.value);
  if (!r) return r;
  if (v.members.size() > 1)
    return Err{json_detail::variant_expected_value(v, ctx, json_detail::skip_ws(ctx.source(), m.value.end))};
  if (v.truncated) return Err{ctx.syntax_error()};
  return r;
}

template <class F>
auto read_json_tagged(const JsonValue& v, JsonDecodeContext& ctx, std::string_view tag_key,
                      std::string_view expected, std::span<const std::string_view> names, const F& make)
    -> std::invoke_result_t<const F&, std::size_t, const JsonValue&, JsonDecodeContext&> {
  if (!v.is_object()) return Err{ctx.invalid_type(v, expected)};
  std::optional<std::size_t> tag;
  for (const auto& m : v.members) {
    if (m.key != tag_key) {
      if (!m.has_value || m.value.truncated) return Err{ctx.syntax_error()};
      continue;
    }
    if (tag) return Err{ctx.duplicate_field(tag_key, m)};
    if (!m.has_value) return Err{ctx.syntax_error()};
    auto index = json_detail::variant_identifier(m.value, ctx, names);
    if (!index) return Err{std::move(index).error()};
    tag = *index;
  }
  if (v.truncated) return Err{ctx.syntax_error()};
  if (!tag) return Err{ctx.missing_field(tag_key, v)};
  JsonDecodeContext content = ctx.buffered();
  return make(*tag, v, content);
}

template <class Reader>
JsonResult<json_reader_value_t<Reader>> json_newtype_variant(const JsonValue* payload, JsonDecodeContext& ctx,
                                                             const Reader& reader) {
  if (payload == nullptr) return Err{JsonError{"invalid type: unit variant, expected newtype variant"}};
  return reader(*payload, ctx);
}

}  // namespace tarnwell::util
