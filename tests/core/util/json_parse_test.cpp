// The strict parser: what it keeps (order, repeated keys, number kinds,
// offsets), its syntax errors with their positions, and the depth limit.
#include <gtest/gtest.h>

#include <string>

#include "util/json.hpp"

namespace tarnwell::util {
namespace {

TEST(JsonParse, KeepsMemberOrderAndRepeatedKeys) {
  auto v = parse_json(R"({"b":1,"a":2,"b":{"x":[true,null]}})");
  ASSERT_TRUE(v.ok()) << v.error().text();
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[1].key, "a");
  EXPECT_EQ(v->members[2].key, "b");
  EXPECT_TRUE(v->find("b")->is_object());  // find gives the last occurrence
  // Converted for handlers, the last occurrence wins and keys are byte-ordered.
  EXPECT_EQ(json_compact(to_nlohmann(*v)), R"({"a":2,"b":{"x":[true,null]}})");
  // The value itself writes back exactly what was read.
  EXPECT_EQ(json_compact(*v), R"({"b":1,"a":2,"b":{"x":[true,null]}})");
}

TEST(JsonParse, RecordsOffsets) {
  const std::string text = "  {\"k\" : [1, \"two\"]}  ";
  auto v = parse_json(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->begin, 2u);
  EXPECT_EQ(v->end, text.size() - 2);
  const auto& m = v->members[0];
  EXPECT_EQ(text.substr(0, m.key_end), "  {\"k\"");
  const auto& arr = m.value;
  EXPECT_EQ(text.substr(arr.begin, arr.end - arr.begin), "[1, \"two\"]");
  EXPECT_EQ(text.substr(arr.elements[1].begin, arr.elements[1].end - arr.elements[1].begin), "\"two\"");
}

struct NumberCase {
  const char* text;
  JsonKind kind;
};

TEST(JsonParse, NumberKinds) {
  const NumberCase cases[] = {
      {"0", JsonKind::unsigned_integer},
      {"18446744073709551615", JsonKind::unsigned_integer},
      {"18446744073709551616", JsonKind::floating},
      {"-1", JsonKind::signed_integer},
      {"-9223372036854775808", JsonKind::signed_integer},
      {"-9223372036854775809", JsonKind::floating},
      {"-0", JsonKind::floating},
      {"1.0", JsonKind::floating},
      {"1e2", JsonKind::floating},
      {"1E-2", JsonKind::floating},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->kind, c.kind) << c.text;
  }
  EXPECT_EQ(parse_json("18446744073709551615")->unsigned_integer, UINT64_MAX);
  EXPECT_EQ(parse_json("-9223372036854775808")->signed_integer, INT64_MIN);
  EXPECT_DOUBLE_EQ(parse_json("18446744073709551616")->floating, 18446744073709551616.0);
  EXPECT_TRUE(std::signbit(parse_json("-0")->floating));
  EXPECT_EQ(parse_json("1e-400")->floating, 0.0);  // underflow reads as zero
}

TEST(JsonParse, Strings) {
  auto v = parse_json(R"("a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00\u0000")");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->string, std::string("a\"b\\c/d\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80") + '\0');
  EXPECT_EQ(parse_json("\"\xC3\xA9\"")->string, "\xC3\xA9");
}

struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(JsonParse, SyntaxErrorsAndPositions) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
      {"[\n1,\n\n2 3]", "expected `,` or `]` at line 4 column 3"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
    auto plain = parse_json_to_nlohmann(c.text);
    ASSERT_FALSE(plain.ok()) << c.text;
    EXPECT_EQ(plain.error().text(), c.error) << c.text;
  }
}

TEST(JsonParse, ErrorKeepsMessageAndPositionApart) {
  auto v = parse_json("[1,\n  2,]");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "trailing comma");
  EXPECT_EQ(v.error().line, 2u);
  EXPECT_EQ(v.error().column, 5u);
  std::string as_text = v.error();
  EXPECT_EQ(as_text, "trailing comma at line 2 column 5");
}

TEST(JsonParse, DepthLimit) {
  auto nested = [](int depth, char open, char close) {
    std::string s(static_cast<std::size_t>(depth), open);
    s += std::string(static_cast<std::size_t>(depth), close);
    return s;
  };
  EXPECT_TRUE(parse_json(nested(127, '[', ']')).ok());
  auto deep = parse_json(nested(128, '[', ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(parse_json(objects).error().message, "recursion limit exceeded");

  JsonParseOptions shallow;
  shallow.max_depth = 3;
  EXPECT_TRUE(parse_json("[[1]]", shallow).ok());
  EXPECT_FALSE(parse_json("[[[1]]]", shallow).ok());

  // A far deeper input fails the same way, without exhausting the stack.
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')).ok());
}

TEST(JsonParse, PartialParseKeepsWhatCameBeforeTheFault) {
  auto p = parse_json_partial(R"({"a":1,"b":[2,3,)");
  ASSERT_TRUE(p.has_root);
  ASSERT_TRUE(p.error.has_value());
  EXPECT_FALSE(p.error_after_root);
  EXPECT_TRUE(p.root.truncated);
  ASSERT_EQ(p.root.members.size(), 2u);
  EXPECT_TRUE(p.root.members[1].value.truncated);
  EXPECT_EQ(p.root.members[1].value.elements.size(), 2u);

  auto key_only = parse_json_partial(R"({"a":tru)");
  ASSERT_EQ(key_only.root.members.size(), 1u);
  EXPECT_FALSE(key_only.root.members[0].has_value);

  auto trailing = parse_json_partial("[1] x");
  EXPECT_TRUE(trailing.error_after_root);
  EXPECT_FALSE(trailing.root.truncated);

  EXPECT_FALSE(parse_json_partial("x").has_root);
}

TEST(JsonParse, NlohmannConversions) {
  nlohmann::json j = {{"z", 1}, {"a", {1, -2, 2.5, "s", nullptr, true}}, {"n", nlohmann::json::object()}};
  auto v = from_nlohmann(j);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->members[0].key, "a");  // nlohmann::json iterates in byte order
  EXPECT_EQ(v->members[0].value.elements[1].kind, JsonKind::signed_integer);
  EXPECT_EQ(v->begin, kNoOffset);
  EXPECT_EQ(to_nlohmann(*v), j);

  nlohmann::json deep = nlohmann::json::array();
  nlohmann::json* cur = &deep;
  for (int i = 0; i < 200; ++i) {
    cur->push_back(nlohmann::json::array());
    cur = &(*cur)[0];
  }
  EXPECT_EQ(from_nlohmann(deep).error().message, "recursion limit exceeded");

  for (const char* text :
       {R"({"b":[1,-2,2.5e3,"\u00e9"],"a":{"x":null,"y":true}})", "[]", "-0", "18446744073709551616"}) {
    auto direct = parse_json_to_nlohmann(text);
    ASSERT_TRUE(direct.ok()) << text;
    EXPECT_EQ(json_compact(*direct), json_compact(to_nlohmann(*parse_json(text)))) << text;
  }
  auto parsed = parse_json_to_nlohmann(R"({"k":1,"k":2})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["k"], 2);
  EXPECT_EQ(parse_json_to_nlohmann("[1,]").error().text(), "trailing comma at line 1 column 4");
}

}  // namespace
}  // namespace tarnwell::util
