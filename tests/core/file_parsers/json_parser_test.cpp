#include "file_parsers/json_parser.hpp"

#include "parser_fixture.hpp"

namespace tarnwell::file_parsers {
namespace {

using nlohmann::json;
using testing::FileFixture;

FileRecord record_of(const char* text) {
  FileRecord r;
  flatten_json_record(json::parse(text), "", r);
  return r;
}

TEST(JsonFlatten, RecordsAndSchemaKeys) {
  auto r = record_of(R"({"user":{"email":"a@b.io","age":3},"tags":["a","b"],"mix":[1,null,true,{"k":1}],
                        "none":null,"empty":[],"obj":{}})");
  EXPECT_EQ(r.at("user.email"), "a@b.io");
  EXPECT_EQ(r.at("user.age"), 3);
  EXPECT_EQ(r.at("tags"), "a, b");
  EXPECT_EQ(r.at("mix"), "1, true, {\"k\":1}");
  EXPECT_EQ(r.at("none"), nullptr);
  EXPECT_EQ(r.at("empty"), "");
  EXPECT_FALSE(r.count("obj"));
  EXPECT_EQ(r.size(), 6u);
  for (const char* top : {"[1,2]", "\"text\"", "42", "null", "true"})
    EXPECT_TRUE(record_of(top).empty()) << top;

  std::vector<std::pair<std::string, std::string>> keys;
  flatten_json_for_schema(json::parse(R"({"b":{"c":[1,"x"]},"a":null,"t":true})"), "",
                          [&](const std::string& k, std::string s) { keys.emplace_back(k, std::move(s)); });
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "null"}, {"b.c[0]", "1"}, {"b.c[1]", "x"}, {"t", "true"}};
  EXPECT_EQ(keys, want);
  keys.clear();
  flatten_json_for_schema(json::parse("[5,[6]]"), "",
                          [&](const std::string& k, std::string s) { keys.emplace_back(k, std::move(s)); });
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::string>>{{"[0]", "5"}, {"[1][0]", "6"}}));
}

class JsonParserTest : public FileFixture {};

TEST_F(JsonParserTest, LinesFileRecordsAndSummary) {
  auto path = write("users.jsonl",
                    "{\"user\":{\"email\":\"a1@x.io\"},\"tags\":[\"a\",\"b\"],\"n\":1}\n"
                    "\n"
                    "  {\"user\":{\"email\":\"a2@x.io\"},\"n\":2.5,\"flag\":true,\"z\":null}  \r\n"
                    "\"bare\"\n"
                    "{\"flag\":\"False\",\"z\":\"TRUE\"}\n");
  JsonParser p;
  auto records = parse_all(p, path);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].at("user.email"), "a1@x.io");
  EXPECT_EQ(records[0].at("tags"), "a, b");
  EXPECT_TRUE(records[2].empty());
  auto s = analyze_ok(p, path);
  EXPECT_EQ(s.format, "JSON Lines");
  EXPECT_EQ(s.total_rows, 4u);
  std::vector<std::string> names;
  for (const auto& c : s.columns) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"n", "tags[0]", "tags[1]", "user.email", "flag", "z"}));
  EXPECT_EQ(column(s, "n")->data_type, "float");
  EXPECT_EQ(column(s, "user.email")->sample_values, (std::vector<std::string>{"a1@x.io", "a2@x.io"}));
  EXPECT_EQ(column(s, "flag")->data_type, "boolean");  // true, False
  EXPECT_EQ(column(s, "z")->sample_values, (std::vector<std::string>{"null", "TRUE"}));
  EXPECT_EQ(column(s, "z")->data_type, "string");
}

TEST_F(JsonParserTest, TypeTableAndSampleCap) {
  std::string content;
  for (int i = 0; i < 8; ++i)
    content += "{\"i\":" + std::to_string(i) + ",\"b\":\"" + (i % 2 ? "True" : "0") + "\"}\n";
  auto s = analyze_ok(JsonParser(), write("t.ndjson", content));
  EXPECT_EQ(column(s, "i")->data_type, "integer");
  EXPECT_EQ(column(s, "i")->sample_values.size(), 5u);
  EXPECT_EQ(column(s, "b")->data_type, "boolean");
}

TEST_F(JsonParserTest, ArrayFormAndItsErrors) {
  JsonParser p;
  auto numbers = write("n.json", "  [1, 2, 3]\n");
  auto s = analyze_ok(p, numbers);
  EXPECT_EQ(s.format, "JSON");
  EXPECT_EQ(s.total_rows, 3u);
  EXPECT_TRUE(s.columns.empty());
  auto records = parse_all(p, numbers);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0].empty());

  auto objects = write("o.json", "[{\"a\":1},{\"a\":2},{\"a\":3},{\"a\":4}]");
  auto three = parse_all(p, objects, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].at("a"), 3);

  auto two = write("two.json", "[1]\n[2]\n");
  EXPECT_TRUE(p.analyze(two).error().starts_with("Invalid JSON array: trailing characters at line 2"))
      << p.analyze(two).error();
  EXPECT_TRUE(p.parse(two, 1).error().starts_with("Invalid JSON array: "));

  for (const char* empty : {"", "  \n", "[]"}) {
    auto path = write("e.json", empty);
    auto e = analyze_ok(p, path);
    EXPECT_EQ(e.format, "JSON") << empty;
    EXPECT_EQ(e.total_rows, 0u);
    EXPECT_TRUE(parse_all(p, path).empty());
  }
}

TEST_F(JsonParserTest, LinesErrorsAndLimits) {
  JsonParser p;
  auto path = write("l.jsonl", "{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n{broken\n");
  EXPECT_EQ(parse_all(p, path, 3).size(), 3u);  // the broken line is never read
  auto all = p.parse(path, std::nullopt);
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(all.error().starts_with("Invalid JSON line: ")) << all.error();
  EXPECT_NE(all.error().find("line 1 column 2"), std::string::npos) << all.error();
  EXPECT_TRUE(p.analyze(path).error().starts_with("Invalid JSON line: "));

  auto one = write("one.json", "{\"email\":\"x@y.io\"}\n");
  auto s = analyze_ok(p, one);
  EXPECT_EQ(s.format, "JSON Lines");
  EXPECT_EQ(s.total_rows, 1u);
}

TEST_F(JsonParserTest, PrettyPrintedObjectIsOneValueOnlyInJsonFiles) {
  const char* pretty = "{\n  \"user\": {\n    \"email\": \"p@q.io\"\n  },\n  \"id\": 7\n}\n";
  JsonParser p;
  auto json_file = write("pretty.json", pretty);
  auto records = parse_all(p, json_file);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("user.email"), "p@q.io");
  auto s = analyze_ok(p, json_file);
  EXPECT_EQ(s.format, "JSON");
  EXPECT_EQ(s.total_rows, 1u);
  EXPECT_NE(column(s, "id"), nullptr);

  auto lines_file = write("pretty.jsonl", pretty);
  EXPECT_TRUE(p.parse(lines_file, std::nullopt).error().starts_with("Invalid JSON line: "));
  EXPECT_TRUE(p.analyze(lines_file).error().starts_with("Invalid JSON line: "));
}

TEST_F(JsonParserTest, NestingLimit) {
  auto nested = [](int depth) {
    return "{\"v\":" + std::string(static_cast<std::size_t>(depth - 1), '[') + "1" +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}\n";
  };
  JsonParser p;
  auto ok = write("deep.jsonl", nested(128));
  EXPECT_EQ(parse_all(p, ok).size(), 1u);
  analyze_ok(p, ok);
  auto deep = write("deeper.jsonl", nested(129));
  auto r = p.parse(deep, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Invalid JSON line: recursion limit exceeded")) << r.error();
  auto arr = write("deep.json", "[" + std::string(128, '[') + std::string(128, ']') + "]");
  EXPECT_TRUE(p.parse(arr, std::nullopt).error().starts_with("Invalid JSON array: recursion limit exceeded"));
}

TEST_F(JsonParserTest, ReadErrors) {
  JsonParser p;
  auto bad = write("bad.jsonl", "{\"a\":1}\n\xff\n");
  int delivered = 0;
  auto st = p.parse_streaming(bad, std::nullopt, [&](FileRecord&&) -> Status {
    ++delivered;
    return ok_status();
  });
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(st.error(), "Read error: stream did not contain valid UTF-8");
  EXPECT_EQ(p.analyze(bad).error(), "Failed to read file: stream did not contain valid UTF-8");
  auto missing = (dir_ / "none.json").string();
  EXPECT_EQ(p.parse(missing, std::nullopt).error(),
            "Failed to open file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarnwell::file_parsers
