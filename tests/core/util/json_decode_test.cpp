// Record decoding: the reader's error texts and positions, presence rules,
// the array form, enumerations and secrets, from text and from values.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tarnwell::util {
namespace {

enum class Mode { disable, prefer, require };

struct Conn {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> database;
  std::string password;
  std::uint64_t timeout = 0;
  Mode mode = Mode::disable;
  std::vector<std::string> tags;
  std::map<std::string, std::string> options;
  bool flag = true;
};

const JsonEnum<Mode>& mode_enum() {
  static const JsonEnum<Mode> e{
      {{"disable", Mode::disable}, {"prefer", Mode::prefer}, {"require", Mode::require}}};
  return e;
}

const JsonRecord<Conn>& conn_record() {
  static const JsonRecord<Conn> r{"Conn",
                                  {
                                      json_field("host", &Conn::host),
                                      json_field("port", &Conn::port),
                                      json_optional("database", &Conn::database),
                                      json_field("password", &Conn::password).secret(),
                                      json_default("timeout", &Conn::timeout, std::uint64_t{10}),
                                      json_default("mode", &Conn::mode, Mode::prefer, mode_enum()),
                                      json_default("tags", &Conn::tags),
                                      json_default("options", &Conn::options),
                                      json_default("flag", &Conn::flag, true),
                                  }};
  return r;
}

// The body of a Conn object with its required members, so that a case can
// add or override one member.
std::string conn(const std::string& extra) {
  return R"({"host":"h","port":5432,"password":"p")" + extra + "}";
}

TEST(JsonDecode, ReadsMinimalObjectWithDefaults) {
  auto r = read_json_text(conn(""), conn_record());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->host, "h");
  EXPECT_EQ(r->port, 5432);
  EXPECT_FALSE(r->database.has_value());
  EXPECT_EQ(r->password, "p");
  EXPECT_EQ(r->timeout, 10u);
  EXPECT_EQ(r->mode, Mode::prefer);
  EXPECT_TRUE(r->tags.empty());
  EXPECT_TRUE(r->options.empty());
  EXPECT_TRUE(r->flag);
}

TEST(JsonDecode, ReadsEveryMemberAndSkipsUnknownKeys) {
  auto r = read_json_text(conn(R"(,"database":"d","timeout":0,"mode":"require","tags":["a","b"],)"
                               R"("options":{"k":"1","k":"2","j":"3"},"flag":false,"Host":"ignored",)"
                               R"("extra":{"deep":[1,{"x":null}]},"extra":1)"),
                          conn_record());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->host, "h");
  EXPECT_EQ(*r->database, "d");
  EXPECT_EQ(r->timeout, 0u);
  EXPECT_EQ(r->mode, Mode::require);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  // Inside a map a repeated key keeps its last value.
  EXPECT_EQ(r->options, (std::map<std::string, std::string>{{"j", "3"}, {"k", "2"}}));
  EXPECT_FALSE(r->flag);
}

TEST(JsonDecode, NullIsAbsentOnlyForOptionalMembers) {
  auto r = read_json_text(conn(R"(,"database":null)"), conn_record());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->database.has_value());
  EXPECT_FALSE(read_json_text(conn(R"(,"flag":null)"), conn_record()).ok());
  EXPECT_FALSE(read_json_text(conn(R"(,"timeout":null)"), conn_record()).ok());
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(JsonDecode, ErrorTextsFromText) {
  const ErrorCase cases[] = {
      // Required members are checked in declaration order after the last member.
      {R"({"password":"p"})", "missing field `host` at line 1 column 16"},
      {R"({"host":"h","password":"p"})", "missing field `port` at line 1 column 27"},
      {R"({"port":1,"host":"h"})", "missing field `password` at line 1 column 21"},
      {"{\n  \"host\": \"h\"\n}", "missing field `port` at line 3 column 1"},
      // A member given twice fails at its second key.
      {R"({"host":"h","host":"i"})", "duplicate field `host` at line 1 column 18"},
      {R"({"host":"h","host" :"i"})", "duplicate field `host` at line 1 column 19"},
      // Member type and range errors, positioned after the value.
      {conn(R"(,"port":1)"), "duplicate field `port` at line 1 column 45"},
      {R"({"port":"abc"})", "invalid type: string \"abc\", expected u16 at line 1 column 13"},
      {R"({"port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"port":5432.5})", "invalid type: floating point `5432.5`, expected u16 at line 1 column 14"},
      {R"({"port":1.0})", "invalid type: floating point `1.0`, expected u16 at line 1 column 11"},
      {R"({"port":1e2})", "invalid type: floating point `100.0`, expected u16 at line 1 column 11"},
      {R"({"port":true})", "invalid type: boolean `true`, expected u16 at line 1 column 12"},
      {R"({"port":[1]})", "invalid type: sequence, expected u16 at line 1 column 8"},
      {R"({"port":{}})", "invalid type: map, expected u16 at line 1 column 8"},
      {R"({"host":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"host":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"port":"a\"b\nc"})", "invalid type: string \"a\\\"b\\nc\", expected u16 at line 1 column 17"},
      {conn(R"(,"timeout":18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 69"},
      {conn(R"(,"timeout":-0)"), "invalid type: floating point `-0.0`, expected u64 at line 1 column 51"},
      {conn(R"(,"flag":null)"), "invalid type: null, expected a boolean at line 1 column 50"},
      {conn(R"(,"tags":null)"), "invalid type: null, expected a sequence at line 1 column 50"},
      {conn(R"(,"tags":["a",1])"), "invalid type: integer `1`, expected a string at line 1 column 52"},
      {conn(R"(,"options":{"a":1})"), "invalid type: integer `1`, expected a string at line 1 column 55"},
      {conn(R"(,"options":[])"), "invalid type: sequence, expected a map at line 1 column 49"},
      // Enumerations: the string form, the one-member object form.
      {conn(R"(,"mode":"Prefer")"),
       "unknown variant `Prefer`, expected one of `disable`, `prefer`, `require` at line 1 column 54"},
      {conn(R"(,"mode":{"nope":null})"),
       "unknown variant `nope`, expected one of `disable`, `prefer`, `require` at line 1 column 53"},
      {conn(R"(,"mode":{"prefer":1})"), "invalid type: integer `1`, expected unit at line 1 column 57"},
      {conn(R"(,"mode":{})"), "expected value at line 1 column 48"},
      {conn(R"(,"mode":{"prefer":null,"require":null})"), "expected value at line 1 column 60"},
      {conn(R"(,"mode":5)"), "expected value at line 1 column 47"},
      {conn(R"(,"mode":null)"), "expected value at line 1 column 47"},
      // The record itself.
      {R"("x")", "invalid type: string \"x\", expected struct Conn at line 1 column 3"},
      {"null", "invalid type: null, expected struct Conn at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct Conn at line 1 column 1"},
      // Syntax errors.
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"host":"h",})", "trailing comma at line 1 column 13"},
      {conn("") + " x", "trailing characters at line 1 column 41"},
  };
  for (const auto& c : cases) {
    auto r = read_json_text(c.text, conn_record());
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

// A reader that decodes while it parses reports what it meets first: an
// error among the members before a syntax fault wins over the fault, and the
// record's own errors win over trailing characters.
TEST(JsonDecode, ErrorsBeforeASyntaxFaultComeFirst) {
  const ErrorCase cases[] = {
      {R"({"port":"x", oops)", "invalid type: string \"x\", expected u16 at line 1 column 11"},
      {R"({"host":"h","host":)", "duplicate field `host` at line 1 column 18"},
      {R"({"host":"h","host")", "duplicate field `host` at line 1 column 18"},
      {R"({"host":"h","port":1,"password":"p")", "EOF while parsing an object at line 1 column 35"},
      {R"({"host":"h"} x)", "missing field `port` at line 1 column 12"},
      {R"({"unknown":[1,2,)", "EOF while parsing a value at line 1 column 16"},
      {R"({"tags":["a",)", "EOF while parsing a value at line 1 column 13"},
      {R"({"tags":["a",2,)", "invalid type: integer `2`, expected a string at line 1 column 14"},
      {R"({"port":tru})", "expected ident at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto r = read_json_text(c.text, conn_record());
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(JsonDecode, ErrorTextsFromValues) {
  const std::pair<nlohmann::json, std::string> cases[] = {
      {nlohmann::json::object(), "missing field `host`"},
      {{{"host", "h"}, {"port", 70000}}, "invalid value: integer `70000`, expected u16"},
      {{{"host", "h"}, {"port", -1}}, "invalid value: integer `-1`, expected u16"},
      {{{"host", "h"}, {"port", 1.5}}, "invalid type: floating point `1.5`, expected u16"},
      // A value holds its keys in byte order, so "host" is met before "port".
      {{{"port", "x"}, {"host", 1}}, "invalid type: integer `1`, expected a string"},
      {{{"host", "h"}, {"port", 1}, {"password", "p"}, {"mode", 5}},
       "invalid type: integer `5`, expected string or map"},
      {{{"host", "h"}, {"port", 1}, {"password", "p"}, {"mode", nlohmann::json::object()}},
       "invalid value: map, expected map with a single key"},
      {{{"host", "h"}, {"port", 1}, {"password", "p"}, {"mode", {{"prefer", nullptr}, {"require", nullptr}}}},
       "invalid value: map, expected map with a single key"},
      {{{"host", "h"}, {"port", 1}, {"password", "p"}, {"mode", {{"prefer", 1}}}},
       "invalid type: integer `1`, expected unit"},
      {{{"host", "h"}, {"port", 1}, {"password", "p"}, {"mode", "x"}},
       "unknown variant `x`, expected one of `disable`, `prefer`, `require`"},
      {"text", "invalid type: string \"text\", expected struct Conn"},
      {nlohmann::json::array({"h", 1}), "invalid length 2, expected struct Conn with 9 elements"},
      {nlohmann::json::array(
           {"h", 1, nullptr, "p", 1, "prefer", nlohmann::json::array(), nlohmann::json::object(), true, 0}),
       "invalid length 10, expected fewer elements in array"},
  };
  for (const auto& [value, error] : cases) {
    auto r = read_json_value(value, conn_record());
    ASSERT_FALSE(r.ok()) << value.dump();
    EXPECT_EQ(r.error().text(), error) << value.dump();
  }
  auto ok = read_json_value(
      nlohmann::json{{"host", "h"}, {"port", 1}, {"password", "p"}, {"mode", {{"require", nullptr}}}},
      conn_record());
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->mode, Mode::require);
}

TEST(JsonDecode, EnumerationObjectForm) {
  auto r = read_json_text(conn(R"(,"mode":{"disable":null})"), conn_record());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->mode, Mode::disable);
  auto spaced = read_json_text(conn(R"(,"mode": { "require" : null } )"), conn_record());
  ASSERT_TRUE(spaced.ok()) << spaced.error().text();
  EXPECT_EQ(spaced->mode, Mode::require);
}

TEST(JsonDecode, UnknownVariantListsNamesLikeTheReader) {
  std::vector<std::string_view> one{"a"}, two{"a", "b"}, none{};
  JsonDecodeContext ctx;
  EXPECT_EQ(ctx.unknown_variant("x", one, kNoOffset).text(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(ctx.unknown_variant("x", two, kNoOffset).text(), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(ctx.unknown_variant("x", none, kNoOffset).text(), "unknown variant `x`, there are no variants");
}

// A variant with a payload, as a PII type with a custom name has.
struct Kind {
  std::string name;
  bool custom = false;
};

JsonResult<Kind> read_kind(const JsonValue& v, JsonDecodeContext& ctx) {
  static const std::vector<std::string_view> names{"email", "phone", "custom"};
  return read_json_variant(v, ctx, names, [&](std::size_t i, const JsonValue* payload) -> JsonResult<Kind> {
    if (names[i] == "custom") {
      auto n = json_newtype_variant(payload, ctx, JsonDefaultReader<std::string>{});
      if (!n) return Err{std::move(n).error()};
      return Kind{*n, true};
    }
    auto st = json_unit_variant(payload, ctx);
    if (!st) return Err{std::move(st).error()};
    return Kind{std::string(names[i]), false};
  });
}

TEST(JsonDecode, VariantWithPayload) {
  auto named = read_json_text(R"({"email":null})", read_kind);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->name, "email");
  EXPECT_FALSE(named->custom);
  auto custom = read_json_text(R"({"custom":""})", read_kind);
  ASSERT_TRUE(custom.ok());
  EXPECT_TRUE(custom->custom);
  EXPECT_EQ(custom->name, "");

  EXPECT_EQ(read_json_text(R"("custom")", read_kind).error().text(),
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(read_json_text(R"({"custom":1})", read_kind).error().text(),
            "invalid type: integer `1`, expected a string at line 1 column 11");
  EXPECT_EQ(read_json_text(R"({"email":1})", read_kind).error().text(),
            "invalid type: integer `1`, expected unit at line 1 column 10");
  EXPECT_EQ(read_json_value(nlohmann::json("custom"), read_kind).error().text(),
            "invalid type: unit variant, expected newtype variant");

  // In a list the element's positionless error takes the list's position.
  auto list = [](const JsonValue& v, JsonDecodeContext& ctx) { return read_json_array(v, ctx, read_kind); };
  EXPECT_EQ(read_json_text(R"(["email", "custom" ])", list).error().text(),
            "invalid type: unit variant, expected newtype variant at line 1 column 20");
  EXPECT_EQ(read_json_text(R"(["email","nope"])", list).error().text(),
            "unknown variant `nope`, expected one of `email`, `phone`, `custom` at line 1 column 15");
  // A list fails as a whole at its first bad element.
  EXPECT_FALSE(read_json_value(nlohmann::json{"email", "x", "phone"}, list).ok());
}

TEST(JsonDecode, ArrayForm) {
  auto r = read_json_text(R"(["h",5432,null,"p"])", conn_record());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->port, 5432);
  EXPECT_FALSE(r->database.has_value());
  EXPECT_EQ(r->timeout, 10u);  // defaulted members may be left off
  EXPECT_EQ(r->mode, Mode::prefer);

  auto full = read_json_text(R"(["h",1,"d","p",7,"disable",["t"],{"a":"b"},false])", conn_record());
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(*full->database, "d");
  EXPECT_EQ(full->timeout, 7u);
  EXPECT_EQ(full->tags, std::vector<std::string>{"t"});
  EXPECT_FALSE(full->flag);

  const ErrorCase cases[] = {
      {"[]", "invalid length 0, expected struct Conn with 9 elements at line 1 column 2"},
      {R"(["h",5432])", "invalid length 2, expected struct Conn with 9 elements at line 1 column 10"},
      // An optional member is no default: the array must reach it.
      {R"(["h",5432,"d"])", "invalid length 3, expected struct Conn with 9 elements at line 1 column 14"},
      {R"(["h",5432,null,"p",1,"prefer",[],{},true,0])", "trailing characters at line 1 column 42"},
      {R"(["h","5432"])", "invalid type: string \"5432\", expected u16 at line 1 column 11"},
      {R"(["h",5432,null,"p")", "EOF while parsing a list at line 1 column 18"},
  };
  for (const auto& c : cases) {
    auto e = read_json_text(c.text, conn_record());
    ASSERT_FALSE(e.ok()) << c.text;
    EXPECT_EQ(e.error().text(), c.error) << c.text;
  }

  struct Pair {
    int a = 0;
  };
  JsonRecord<Pair> no_array{"Pair", {json_field("a", &Pair::a)}, JsonArrayForm::refused};
  EXPECT_EQ(read_json_text("[1]", no_array).error().text(),
            "invalid type: sequence, expected struct Pair at line 1 column 0");
}

// A default that is computed is computed on each use, in declaration order.
TEST(JsonDecode, ComputedDefaultsRunInOrder) {
  struct Stamped {
    std::string id;
    std::string created, updated;
  };
  int calls = 0;
  auto now = [&calls] { return "t" + std::to_string(++calls); };
  JsonRecord<Stamped> rec{"Stamped",
                          {json_field("id", &Stamped::id), json_default("created", &Stamped::created, now),
                           json_default("updated", &Stamped::updated, now)}};
  auto r = read_json_text(R"({"id":""})", rec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, "");  // an empty text is present
  EXPECT_EQ(r->created, "t1");
  EXPECT_EQ(r->updated, "t2");
  auto given = read_json_text(R"({"id":"x","updated":"u"})", rec);
  EXPECT_EQ(given->created, "t3");
  EXPECT_EQ(given->updated, "u");
}

TEST(JsonDecode, AliasFillsTheSameMember) {
  struct Ssl {
    std::string raw;
  };
  JsonRecord<Ssl> rec{"Ssl",
                      {json_default("ssl_mode_raw", &Ssl::raw, std::string("prefer")).alias("ssl_mode")}};
  EXPECT_EQ(read_json_text(R"({"ssl_mode":"require"})", rec)->raw, "require");
  EXPECT_EQ(read_json_text(R"({})", rec)->raw, "prefer");
  EXPECT_EQ(read_json_text(R"({"ssl_mode":"a","ssl_mode_raw":"b"})", rec).error().text(),
            "duplicate field `ssl_mode_raw` at line 1 column 30");
}

TEST(JsonDecode, SecretsAreNeverEchoed) {
  const ErrorCase cases[] = {
      {R"({"password":123456})", "invalid type: integer, expected a string at line 1 column 18"},
      {R"({"password":-7})", "invalid type: integer, expected a string at line 1 column 14"},
      {R"({"password":2.5})", "invalid type: floating point, expected a string at line 1 column 15"},
      {R"({"password":true})", "invalid type: boolean, expected a string at line 1 column 16"},
      {R"({"password":["hunter2"]})", "invalid type: sequence, expected a string at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto r = read_json_text(c.text, conn_record());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The same values in a member that is not secret are shown.
  EXPECT_EQ(read_json_text(R"({"host":123456})", conn_record()).error().message,
            "invalid type: integer `123456`, expected a string");

  struct Key {
    std::uint32_t pin = 0;
  };
  JsonRecord<Key> rec{"Key", {json_field("pin", &Key::pin).secret()}};
  auto e = read_json_text(R"({"pin":"s3cr3t"})", rec);
  EXPECT_EQ(e.error().message, "invalid type: string, expected u32");
  EXPECT_EQ(e.error().text().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(read_json_text(R"({"pin":99999999999})", rec).error().message,
            "invalid value: integer, expected u32");
}

// Records inside records: errors at depth keep the innermost position, and a
// repeated key deep inside is still refused.
struct Inner {
  std::string name;
};
struct Outer {
  Inner inner;
  std::vector<Inner> list;
};

const JsonRecord<Outer>& outer_record() {
  static const JsonRecord<Inner> inner{"Inner", {json_field("name", &Inner::name)}};
  static const JsonRecord<Outer> r{"Outer",
                                   {json_field("inner", &Outer::inner, inner),
                                    json_default("list", &Outer::list, std::vector<Inner>{},
                                                 [](const JsonValue& v, JsonDecodeContext& ctx) {
                                                   return read_json_array(v, ctx, inner);
                                                 })}};
  return r;
}

TEST(JsonDecode, NestedRecords) {
  auto ok =
      read_json_text(R"({"inner":{"name":"a"},"list":[{"name":"b"},{"name":"c","x":1}]})", outer_record());
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->inner.name, "a");
  ASSERT_EQ(ok->list.size(), 2u);
  EXPECT_EQ(ok->list[1].name, "c");

  const ErrorCase cases[] = {
      {R"({"inner":{"name":"a","name":"b"}})", "duplicate field `name` at line 1 column 27"},
      {R"({"inner":{"name":"a"},"list":[{"name":"b"},{"name":"c","name":"d"}]})",
       "duplicate field `name` at line 1 column 61"},
      {R"({"inner":{}})", "missing field `name` at line 1 column 11"},
      {R"({"inner":{"name":"a"},"list":[{}]})", "missing field `name` at line 1 column 32"},
      {R"({"inner":"a"})", "invalid type: string \"a\", expected struct Inner at line 1 column 12"},
      {R"({"list":[]})", "missing field `inner` at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto r = read_json_text(c.text, outer_record());
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

// An internally tagged union, as the LLM provider settings are.
struct Provider {
  std::string type;
  std::string endpoint, api_key, model;
  std::optional<float> temperature;
};

JsonResult<Provider> read_provider(const JsonValue& v, JsonDecodeContext& ctx) {
  static const std::vector<std::string_view> tags{"ollama", "openai", "anthropic", "disabled"};
  static const JsonRecord<Provider> ollama = JsonRecord<Provider>{
      "Ollama",
      {json_field("endpoint", &Provider::endpoint), json_field("model", &Provider::model),
       json_optional("temperature",
                     &Provider::temperature)}}.described_as("struct variant LLMProvider::Ollama");
  static const JsonRecord<Provider> openai = JsonRecord<Provider>{
      "OpenAI",
      {json_field("api_key", &Provider::api_key).secret(), json_field("model", &Provider::model),
       json_optional("temperature",
                     &Provider::temperature)}}.described_as("struct variant LLMProvider::OpenAI");
  return read_json_tagged(
      v, ctx, "type", "internally tagged enum LLMProvider", tags,
      [&](std::size_t i, const JsonValue& object, JsonDecodeContext& inner) -> JsonResult<Provider> {
        JsonResult<Provider> r = Provider{};
        if (i == 0)
          r = ollama(object, inner);
        else if (i == 1 || i == 2)
          r = openai(object, inner);
        if (r) r->type = std::string(tags[i]);
        return r;
      });
}

struct Settings {
  Provider provider;
};

TEST(JsonDecode, InternallyTaggedUnion) {
  auto ok = read_json_text(R"({"model":"m","temperature":0.7,"type":"ollama","endpoint":"e","x":[1]})",
                           read_provider);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->type, "ollama");
  EXPECT_EQ(ok->endpoint, "e");
  EXPECT_FLOAT_EQ(*ok->temperature, 0.7f);
  auto disabled = read_json_text(R"({"type":"disabled","model":5})", read_provider);
  ASSERT_TRUE(disabled.ok());
  EXPECT_EQ(disabled->type, "disabled");

  const ErrorCase cases[] = {
      {R"({"type":"Ollama"})",
       "unknown variant `Ollama`, expected one of `ollama`, `openai`, `anthropic`, `disabled` at line 1 "
       "column 16"},
      {R"({"model":"m"})", "missing field `type` at line 1 column 13"},
      {R"({"type":"ollama","type":"openai"})", "duplicate field `type` at line 1 column 23"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"("x")",
       "invalid type: string \"x\", expected internally tagged enum LLMProvider at line 1 column 3"},
      // The variant is read from the whole object once it has been taken in,
      // so its own errors have no position of their own.
      {R"({"type":"openai","model":"m"})", "missing field `api_key`"},
      {R"({"type":"ollama","endpoint":5,"model":"m"})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"openai","api_key":5,"model":"m"})", "invalid type: integer, expected a string"},
      {R"({"type":"openai","model":"m","model":"n","api_key":"k"})", "duplicate field `model`"},
      {R"({"type":"ollama","endpoint":"e","model":"m")", "EOF while parsing an object at line 1 column 43"},
  };
  for (const auto& c : cases) {
    auto r = read_json_text(c.text, read_provider);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }

  JsonRecord<Settings> settings{"Settings", {json_field("provider", &Settings::provider, read_provider)}};
  EXPECT_EQ(read_json_text(R"({"provider":{"type":"openai","model":"m"}})", settings).error().text(),
            "missing field `api_key` at line 1 column 42");
  EXPECT_EQ(read_json_value(nlohmann::json{{"provider", {{"type", "x"}}}}, settings).error().text(),
            "unknown variant `x`, expected one of `ollama`, `openai`, `anthropic`, `disabled`");
}

// Members that default when their key is missing but that the array form
// must still reach, as connection settings have.
TEST(JsonDecode, DefaultsThatTheArrayFormMustReach) {
  struct Settings {
    std::string host;
    std::uint64_t timeout = 0;
    bool verify = false;
  };
  JsonRecord<Settings> rec{
      "Settings",
      {json_field("host", &Settings::host),
       json_default("timeout", &Settings::timeout, std::uint64_t{10}).required_in_array(),
       json_default("verify", &Settings::verify, true)}};
  EXPECT_EQ(read_json_text(R"({"host":"h"})", rec)->timeout, 10u);
  EXPECT_EQ(read_json_text(R"(["h"])", rec).error().text(),
            "invalid length 1, expected struct Settings with 3 elements at line 1 column 5");
  auto two = read_json_text(R"(["h",3])", rec);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->timeout, 3u);
  EXPECT_TRUE(two->verify);
}

TEST(JsonDecode, OneMemberRecordCountsOneElement) {
  struct Message {
    std::string message;
  };
  JsonRecord<Message> rec{"MessageResponse", {json_field("message", &Message::message)}};
  EXPECT_EQ(read_json_text("[]", rec).error().text(),
            "invalid length 0, expected struct MessageResponse with 1 element at line 1 column 2");
  EXPECT_EQ(read_json_text(R"(["m"])", rec)->message, "m");
}

TEST(JsonDecode, BuiltInTypes) {
  EXPECT_EQ(*read_json_text<std::int8_t>("-128"), -128);
  EXPECT_EQ(read_json_text<std::int8_t>("128").error().text(),
            "invalid value: integer `128`, expected i8 at line 1 column 3");
  EXPECT_EQ(read_json_text<std::int8_t>("-129").error().message,
            "invalid value: integer `-129`, expected i8");
  EXPECT_EQ(*read_json_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(read_json_text<std::int64_t>("9223372036854775808").error().message,
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(*read_json_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(read_json_text<std::uint8_t>("256").error().message, "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_json_text<std::uint32_t>("-1").error().message, "invalid value: integer `-1`, expected u32");
  EXPECT_DOUBLE_EQ(*read_json_text<double>("5"), 5.0);
  EXPECT_DOUBLE_EQ(*read_json_text<double>("-5"), -5.0);
  EXPECT_FLOAT_EQ(*read_json_text<float>("0.7"), 0.7f);
  EXPECT_EQ(read_json_text<double>("\"1\"").error().message, "invalid type: string \"1\", expected f64");
  EXPECT_EQ(read_json_text<float>("null").error().message, "invalid type: null, expected f32");
  EXPECT_FALSE(read_json_text<std::optional<int>>("null")->has_value());
  EXPECT_EQ(**read_json_text<std::optional<int>>("3"), 3);
  auto any = read_json_text<nlohmann::json>(R"({"b":1,"a":[1.5,"x"],"b":2})");
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(json_compact(*any), R"({"a":[1.5,"x"],"b":2})");
  auto ordered = read_json_text<nlohmann::ordered_json>(R"({"b":1,"a":2})");
  EXPECT_EQ(json_compact(*ordered), R"({"b":1,"a":2})");
  EXPECT_EQ(read_json_text<nlohmann::json>(R"({"a":[1,)").error().message, "EOF while parsing a value");
  EXPECT_EQ(read_json_text<bool>("1").error().text(),
            "invalid type: integer `1`, expected a boolean at line 1 column 1");
}

TEST(JsonDecode, DebugQuotingOfStringsInMessages) {
  EXPECT_EQ(json_debug_quote("plain"), "\"plain\"");
  EXPECT_EQ(json_debug_quote(std::string("a\"b\\c\n\r\t\0", 9)), "\"a\\\"b\\\\c\\n\\r\\t\\0\"");
  EXPECT_EQ(json_debug_quote("\x01\x1f\x7f"), "\"\\u{1}\\u{1f}\\u{7f}\"");
  EXPECT_EQ(json_debug_quote("caf\xC3\xA9 \xE2\x82\xAC"), "\"caf\xC3\xA9 \xE2\x82\xAC\"");
  EXPECT_EQ(json_debug_quote("\xC2\xA0"), "\"\\u{a0}\"");        // no-break space
  EXPECT_EQ(json_debug_quote("e\xCC\x81"), "\"e\\u{301}\"");     // combining accent
  EXPECT_EQ(json_debug_quote("\xE2\x80\x8B"), "\"\\u{200b}\"");  // zero-width space
  EXPECT_EQ(json_debug_quote("'"), "\"'\"");
}

}  // namespace
}  // namespace tarnwell::util
