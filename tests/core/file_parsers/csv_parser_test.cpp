#include "file_parsers/csv_parser.hpp"

#include "file_parsers/csv_rules.hpp"
#include "file_parsers/edi_parser.hpp"
#include "file_parsers/text_parser.hpp"
#include "parser_fixture.hpp"

namespace tarnwell::file_parsers {
namespace {

using testing::FileFixture;

TEST(ParserDispatch, PicksTheParserByTheLastExtensionInAnyCase) {
  struct Case {
    const char* path;
    const char* first_extension;  // of the chosen parser; "" for a refusal
    const char* error;
  };
  const Case cases[] = {
      {"REPORT.CSV", "csv", ""},
      {"/x/data.NDJSON", "json", ""},
      {"claim.837", "edi", ""},
      {"layout.FWF", "txt", ""},
      {"data.dat", "txt", ""},
      {"archive.tar.xml", "xml", ""},
      {"dir/notes.log/", "txt", ""},
      {".csv", "", "Unsupported file format: unknown"},
      {"README", "", "Unsupported file format: unknown"},
      {"notes.md", "", "Unsupported file format: md"},
      {"image.PNG", "", "Unsupported file format: PNG"},
      {"a.csv/..", "", "Unsupported file format: unknown"},
      {"trailing.", "", "Unsupported file format: "},
      {"bad.\xff", "", "Unsupported file format: unknown"},
  };
  for (const auto& c : cases) {
    auto p = parser_for_path(c.path);
    if (*c.error) {
      ASSERT_FALSE(p.ok()) << c.path;
      EXPECT_EQ(p.error(), c.error) << c.path;
    } else {
      ASSERT_TRUE(p.ok()) << c.path << ": " << p.error();
      EXPECT_EQ((*p)->extensions().front(), c.first_extension) << c.path;
    }
  }
  EXPECT_FALSE(TextParser().can_parse("data.dat"));
  EXPECT_TRUE(TextParser().can_parse("app.LOG"));
  EXPECT_TRUE(EdiParser().can_parse("x.834"));
  EXPECT_FALSE(CsvParser().can_parse("csv"));
  EXPECT_EQ(summary_file_name("/x/y/\xff.csv"), "unknown");
  EXPECT_EQ(summary_file_name("/x/y/people.csv"), "people.csv");
}

TEST(CsvRules, DelimiterDetectionAndTies) {
  struct Case {
    const char* line;
    char delimiter;
  };
  const Case cases[] = {
      {"", ','},         {"a;b;c|d", ';'},   {"a,b;c,d", ','}, {"a,b;c;d", ';'},
      {"a\tb\tc", '\t'}, {"a\tb,c", ','},    {"a|b|c,d", '|'}, {"a|b\tc", '\t'},
      {"a|b;c", '|'},    {"\"x,y\";z", ','}, {"a;b|c|d", '|'}, {"plain", ','},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_delimiter(c.line), c.delimiter) << c.line;
  EXPECT_EQ(delimiter_format(';'), "CSV (semicolon)");
  EXPECT_EQ(delimiter_format('|'), "PSV");
  EXPECT_EQ(delimiter_format('\t'), "TSV");
}

TEST(CsvRules, FieldSplittingFollowsTheQuoteToggle) {
  struct Case {
    const char* line;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}},
      {"\"  x  \",y", {"x", "y"}},
      {"ab\"c,d\"e,f", {"abc,de", "f"}},
      {"\"open,never closed", {"open,never closed"}},
      {",,", {"", "", ""}},
      {" a ,\tb\u00a0", {"a", "b"}},
  };
  std::vector<std::string> out;
  for (const auto& c : cases) {
    split_delimited(c.line, ',', out);
    EXPECT_EQ(out, c.fields) << c.line;
  }
}

TEST(CsvRules, TypeInferenceTable) {
  struct Case {
    std::vector<std::string> samples;
    const char* type;
  };
  const Case cases[] = {
      {{"1", "2.5", "3"}, "float"},
      {{"10", "1e3"}, "integer"},
      {{"yes", "No", "TRUE"}, "boolean"},
      {{"1", "0"}, "integer"},
      {{"1", "", "2"}, "string"},
      {{"nan", "inf"}, "integer"},
      {{}, "string"},
      {{"-.5", "+2"}, "float"},
      {{"1e", "2"}, "string"},
      {{"Infinity", "-NaN"}, "integer"},
      {{"x"}, "string"},
      {{"1", "yes"}, "boolean"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(infer_delimited_type(c.samples), c.type) << ::testing::PrintToString(c.samples);
}

class CsvParserTest : public FileFixture {};

TEST_F(CsvParserTest, AnalyzeSummarisesHeaderSamplesAndTypes) {
  auto path = write("people.tsv",
                    "\xEF\xBB\xBFid,name,score,active,note\r\n"
                    "1,Ann,1.5,yes,\r\n"
                    "\r\n"
                    "2,Bob,2,No,x\n"
                    "3,Cy,3,TRUE\n"
                    "4,Di,4,no,y\n"
                    "5,Ed,5,yes,z\n"
                    "6,Fay,bad,maybe,w\n");
  auto s = analyze_ok(CsvParser(), path);
  EXPECT_EQ(s.format, "CSV");  // more commas than tabs, whatever the name says
  EXPECT_EQ(s.file_name, "people.tsv");
  EXPECT_EQ(s.total_rows, 6u);
  EXPECT_EQ(s.encoding, "UTF-8");
  EXPECT_GT(s.file_size_bytes, 0u);
  ASSERT_EQ(s.columns.size(), 5u);
  EXPECT_EQ(s.columns[0].name, "id");  // the byte-order mark is not part of the name
  EXPECT_EQ(s.columns[0].data_type, "integer");
  EXPECT_EQ(s.columns[1].sample_values, (std::vector<std::string>{"Ann", "Bob", "Cy", "Di", "Ed"}));
  EXPECT_EQ(s.columns[2].data_type, "float");  // the sixth row's "bad" never counts
  EXPECT_EQ(s.columns[3].data_type, "boolean");
  // The short row gives null, which is no sample; the empty field is one.
  EXPECT_EQ(s.columns[4].sample_values, (std::vector<std::string>{"", "x", "y", "z"}));
  EXPECT_EQ(s.columns[4].data_type, "string");
}

TEST_F(CsvParserTest, EmptyAndHeaderOnlyFiles) {
  CsvParser p;
  for (const char* content : {"", "\n  \n\t\n"}) {
    auto path = write("empty.csv", content);
    auto s = analyze_ok(p, path);
    EXPECT_EQ(s.format, "CSV");
    EXPECT_EQ(s.total_rows, 0u);
    EXPECT_TRUE(s.columns.empty());
    EXPECT_TRUE(parse_all(p, path).empty());
  }
  auto path = write("header.csv", "a;b;c\n");
  auto s = analyze_ok(p, path);
  EXPECT_EQ(s.format, "CSV (semicolon)");
  EXPECT_EQ(s.total_rows, 0u);
  ASSERT_EQ(s.columns.size(), 3u);
  for (const auto& c : s.columns) {
    EXPECT_EQ(c.data_type, "string");
    EXPECT_TRUE(c.sample_values.empty());
  }
}

TEST_F(CsvParserTest, RecordsFromRaggedRowsAndRepeatedNames) {
  auto path = write("r.csv", "a,b,a\n1\n1,2,3,4\n\"q,\"\"x\"\"\",  y  \n");
  auto records = parse_all(CsvParser(), path);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].at("a"), nullptr);  // the later column wins, and it is missing
  EXPECT_EQ(records[0].at("b"), nullptr);
  EXPECT_EQ(records[1].size(), 2u);
  EXPECT_EQ(records[1].at("a"), "3");
  EXPECT_EQ(records[1].at("b"), "2");
  EXPECT_EQ(records[2].at("b"), "y");
}

TEST_F(CsvParserTest, LimitStopsReadingAndBlankLinesDoNotCount) {
  std::string content = "h\n";
  for (int i = 0; i < 10; ++i) content += "v" + std::to_string(i) + "\n\n";
  content += "\xff\xfe\n";  // never reached under a limit
  auto path = write("ten.csv", content);
  CsvParser p;
  auto two = parse_all(p, path, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].at("h"), "v1");
  EXPECT_TRUE(parse_all(p, path, 0).empty());
}

TEST_F(CsvParserTest, InvalidUtf8OnLineFiftyAfterTheEarlierRecords) {
  std::string content = "email,name\n";
  for (int i = 2; i < 50; ++i) content += "u" + std::to_string(i) + "@example.com,n\n";
  content += "bad\xc3\x28,x\n";
  content += "late@example.com,n\n";
  auto path = write("bad.csv", content);
  CsvParser p;
  int delivered = 0;
  auto st = p.parse_streaming(path, std::nullopt, [&](FileRecord&&) -> Status {
    ++delivered;
    return ok_status();
  });
  EXPECT_EQ(delivered, 48);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Read error: stream did not contain valid UTF-8");
  auto all = p.parse(path, std::nullopt);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error(), "Read error: stream did not contain valid UTF-8");
  auto s = p.analyze(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Failed to read file: stream did not contain valid UTF-8");
}

TEST_F(CsvParserTest, MissingFileTexts) {
  CsvParser p;
  auto missing = (dir_ / "nope.csv").string();
  EXPECT_EQ(p.analyze(missing).error(), "Failed to read file: No such file or directory (os error 2)");
  EXPECT_EQ(p.parse(missing, std::nullopt).error(),
            "Failed to open file: No such file or directory (os error 2)");
}

TEST_F(CsvParserTest, ConsumerErrorStopsTheParse) {
  auto path = write("c.csv", "h\n1\n2\n3\n");
  int seen = 0;
  auto st = CsvParser().parse_streaming(path, std::nullopt, [&](FileRecord&&) -> Status {
    if (++seen == 2) return Err{std::string("enough")};
    return ok_status();
  });
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(st.error(), "enough");
}

}  // namespace
}  // namespace tarnwell::file_parsers
