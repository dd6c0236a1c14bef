/*
 * Runs the XML, EDI and text parsers over small files on disk and pins two results for each: the
 * records from parsing and the column summary from analysis. A test writes its input through the
 * fixture, gets a path back and hands it to a parser; parse_all and analyze_ok unwrap successes,
 * while error() is read directly where failure is expected. Many inputs put a near miss beside a
 * match, so exact counts matter as much as values.
 */
#include "file_parsers/edi_parser.hpp"
#include "file_parsers/text_parser.hpp"
#include "file_parsers/xml_parser.hpp"
#include "parser_fixture.hpp"

namespace tarnwell::file_parsers {
namespace {

using testing::FileFixture;

class XmlParserTest : public FileFixture {};

// Five of the elements under person give records. blank holds spaces alone, ab is closed by the
// wrong name and img has no text, so those three give none; people and person hold child elements
// and give none either.
TEST_F(XmlParserTest, LeafElementsWithTextBecomeRecords) {
  auto path = write("people.xml",
                    "<?xml version=\"1.0\"?>\n<people>\n <person id=\"1\">\n  <name> Ann Lee </name>\n"
                    "  <email>ann@example.com</email>\n  <phone type=\"mobile\">+44 20 7946 0958</phone>\n"
                    "  <blank>   </blank>\n  <ab>t</a>\n  <note>Tom &amp; Jerry</note>\n"
                    "  <ns:tag>multi\nline</ns:tag>\n  <img src=\"x\"/>\n </person>\n</people>\n");
  XmlParser p;
  auto records = parse_all(p, path);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0], (FileRecord{{"name", "Ann Lee"}, {"_element", "name"}}));
  EXPECT_EQ(records[1].at("email"), "ann@example.com");
  EXPECT_EQ(records[2].at("phone"), "+44 20 7946 0958");
  EXPECT_EQ(records[3].at("note"), "Tom &amp; Jerry");
  EXPECT_EQ(records[4].at("ns:tag"), "multi\nline");
  auto two = parse_all(p, path, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].at("_element"), "email");

  auto s = analyze_ok(p, path);
  EXPECT_EQ(s.format, "XML");
  // Rows are the most texts found for one element name. Each name has one here, so the count is 1
  // although five records were parsed.
  EXPECT_EQ(s.total_rows, 1u);
  ASSERT_NE(column(s, "img"), nullptr);  // only through its attributes
  EXPECT_TRUE(column(s, "img")->sample_values.empty());
  EXPECT_NE(column(s, "person"), nullptr);
  EXPECT_EQ(column(s, "ab"), nullptr);
  EXPECT_EQ(column(s, "name")->data_type, "string");
}

TEST_F(XmlParserTest, MisnestedPairsGiveNothingAndCountsUseTheLongestList) {
  XmlParser p;
  // Both openers meet a closing tag of another name. ab and a share their first letter, so
  // comparing just the start of a name would wrongly give a record.
  EXPECT_TRUE(parse_all(p, write("bad.xml", "<ab>t</a><a>x</b>")).empty());
  auto path = write("items.xml",
                    "<r><title>T</title><item>1</item><item>2</item><item>3</item><item>4</item>"
                    "<item>5</item><item>6</item></r>");
  auto s = analyze_ok(p, path);
  EXPECT_EQ(s.total_rows, 6u);
  EXPECT_EQ(column(s, "item")->sample_values, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(p.analyze(write("u.xml", "<a>\xff</a>")).error(),
            "Failed to read file: stream did not contain valid UTF-8");
}

class EdiParserTest : public FileFixture {};

// A full ISA segment of 106 characters. The padding matters: the element separator stands at index
// 3 and the terminator at index 105, so a field of another length would move '~' from its place.
const std::string kIsa =
    "ISA*00*          *00*          *ZZ*SENDER         *ZZ*RECEIVER       "
    "*210101*1200*^*00501*000000001*0*P*:~";

TEST_F(EdiParserTest, SegmentsAndElements) {
  // Seven segments: ISA, GS, ST, NM1, N3, NM1 and "ST ". White space before a segment is dropped
  // and elements are trimmed, but a space between the id and its separator stays in the id.
  auto path = write("claim.837", kIsa +
                                     "GS*HC*S*R~\nST*837*0001~NM1*IL*1*LASTNAME*FIRSTNAME~\n"
                                     "N3**SUITE 5~NM1* QC * 1 ~ ST *x~\n");
  EdiParser p;
  auto records = parse_all(p, path);
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0].at("segment_id"), "ISA");
  EXPECT_EQ(records[1].at("segment_id"), "GS");
  EXPECT_EQ(records[3], (FileRecord{{"segment_id", "NM1"},
                                    {"element_0", "IL"},
                                    {"element_1", "1"},
                                    {"element_2", "LASTNAME"},
                                    {"element_3", "FIRSTNAME"}}));
  // Nothing stands between the first two separators of N3. The empty element keeps its number, so
  // SUITE 5 is element_1.
  EXPECT_EQ(records[4].at("element_0"), "");
  EXPECT_EQ(records[4].at("element_1"), "SUITE 5");
  EXPECT_EQ(records[5].at("element_0"), "QC");
  EXPECT_EQ(records[6].at("segment_id"), "ST ");
  EXPECT_TRUE(parse_all(p, path, 0).empty());
  EXPECT_EQ(parse_all(p, path, 3).size(), 3u);

  auto s = analyze_ok(p, path);
  EXPECT_EQ(s.format, "EDI X12");
  EXPECT_EQ(s.total_rows, 7u);
  std::vector<std::pair<std::string, std::string>> cols;
  for (const auto& c : s.columns) cols.emplace_back(c.name, c.sample_values.at(0));
  // Columns come in byte order, so GS precedes ISA although ISA opens the file. The id with a
  // trailing space is counted apart from ST.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"SEG_GS", "1 occurrences"},  {"SEG_ISA", "1 occurrences"}, {"SEG_N3", "1 occurrences"},
      {"SEG_NM1", "2 occurrences"}, {"SEG_ST", "1 occurrences"},  {"SEG_ST ", "1 occurrences"}};
  EXPECT_EQ(cols, want);
}

TEST_F(EdiParserTest, SeparatorsComeFromTheirPositions) {
  EdiParser p;
  // '|' between elements and a line feed at the terminator's position.
  std::string isa = kIsa;
  for (auto& c : isa)
    if (c == '*') c = '|';
  isa.back() = '\n';
  auto piped = parse_all(p, write("p.x12", isa + "NM1|IL|1|DOE\nSE|2\n"));
  ASSERT_EQ(piped.size(), 3u);
  EXPECT_EQ(piped[1].at("element_2"), "DOE");

  auto one_line = parse_all(p, write("a.edi", kIsa + "NM1*IL~SE*2~"));
  auto per_line = parse_all(p, write("b.edi", kIsa + "\nNM1*IL~\nSE*2~\n"));
  EXPECT_EQ(one_line, per_line);

  // Short files: '~' and '*' by default.
  auto short_file = parse_all(p, write("s.edi", "NM1*IL~SE*2~"));
  ASSERT_EQ(short_file.size(), 2u);
  EXPECT_EQ(short_file[0].at("element_0"), "IL");
  auto tiny = parse_all(p, write("t.edi", "A*B"));
  ASSERT_EQ(tiny.size(), 1u);
  EXPECT_EQ(tiny[0].at("element_0"), "B");

  // A byte-order mark does not shift the positions.
  auto bom = parse_all(p, write("bom.edi", "\xEF\xBB\xBF" + kIsa + "NM1*IL*1*DOE~"));
  ASSERT_EQ(bom.size(), 2u);
  EXPECT_EQ(bom[0].at("segment_id"), "ISA");
  EXPECT_EQ(bom[1].at("element_2"), "DOE");
}

TEST_F(EdiParserTest, StreamingHandsOverRecordsUntilTheConsumerFails) {
  auto path = write("s.edi", kIsa + "A*1~B*2~C*3~D*4~E*5~");
  int handed = 0;
  // Six segments are on offer and the callback fails on the third. Parsing must stop there and
  // return that error text unchanged.
  auto st = EdiParser().parse_streaming(path, std::nullopt, [&](FileRecord&&) -> Status {
    return ++handed == 3 ? Status(Err{std::string("stop here")}) : ok_status();
  });
  EXPECT_EQ(handed, 3);
  EXPECT_EQ(st.error(), "stop here");
}

class TextParserTest : public FileFixture {};

TEST_F(TextParserTest, LinesAndKeyValuePairs) {
  auto path = write("app.log",
                    "10:00:00 user=guest\n"
                    "\n"
                    "city = Paris\r\n"
                    "Region: north\n"
                    "42=answer\n"
                    "name=   \n"
                    "only=\n"
                    "level: info user=guest\n"
                    "caf\xC3\xA9_r\xC3\xB4le=chef");
  TextParser p;
  auto records = parse_all(p, path);
  ASSERT_EQ(records.size(), 9u);
  // The colons of the time follow digits, which cannot begin a name, so the search goes on to
  // user=guest.
  EXPECT_EQ(records[0],
            (FileRecord{{"line_content", "10:00:00 user=guest"}, {"line_number", 1}, {"kv_user", "guest"}}));
  EXPECT_EQ(records[1], (FileRecord{{"line_content", ""}, {"line_number", 2}}));
  EXPECT_EQ(records[2].at("kv_city"), "Paris");
  EXPECT_EQ(records[2].at("line_content"), "city = Paris");
  EXPECT_EQ(records[3].at("kv_Region"), "north");
  EXPECT_EQ(records[4].size(), 2u);  // a name cannot start with a digit
  EXPECT_EQ(records[5].at("kv_name"), "");
  // Nothing at all after the sign gives no pair, whereas the spaces after name= are trimmed to an
  // empty value.
  EXPECT_EQ(records[6].size(), 2u);
  // The first pair takes the rest of the line, so user=guest gets no key of its own.
  EXPECT_EQ(records[7].at("kv_level"), "info user=guest");
  EXPECT_EQ(records[8].at("kv_caf\xC3\xA9_r\xC3\xB4le"), "chef");
  EXPECT_EQ(parse_all(p, path, 1).size(), 1u);
  EXPECT_TRUE(parse_all(p, path, 0).empty());

  auto s = analyze_ok(p, path);
  EXPECT_EQ(s.format, "Text");
  EXPECT_EQ(s.total_rows, 9u);
  EXPECT_EQ(s.columns[0].name, "line_content");
  EXPECT_EQ(s.columns[0].sample_values.size(), 5u);
  // These samples do not depend on the content: the empty file in the last test gives the same
  // two.
  EXPECT_EQ(s.columns[1].sample_values, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(s.columns[2].name, "kv_Region");  // capitals sort first
}

TEST_F(TextParserTest, TwentyFiveNamesGiveTwentyTwoColumns) {
  std::string content;
  // A..M, n..x and k: 25 names.
  for (int i = 23; i >= 0; --i)
    content += std::string(1, static_cast<char>(i < 13 ? 'A' + i : 'a' + i)) + "=v\n";
  for (int i = 0; i < 100; ++i) content += "k=value" + std::to_string(i) + "\n";
  auto s = analyze_ok(TextParser(), write("names.txt", content));
  // Two fixed columns plus the first 20 names in byte order: A..M take columns 2 to 14, k is 15,
  // n..s are 16 to 21, and t..x are dropped. k comes last in the file and still gets a column, so
  // the cut is made after sorting.
  ASSERT_EQ(s.columns.size(), 22u);
  EXPECT_EQ(s.columns[2].name, "kv_A");
  EXPECT_EQ(s.columns[15].name, "kv_k");
  EXPECT_EQ(s.columns[15].sample_values,
            (std::vector<std::string>{"value0", "value1", "value2", "value3", "value4"}));
  EXPECT_EQ(s.columns[21].name, "kv_s");  // the 20th name in byte order
}

TEST_F(TextParserTest, EmptyFixedWidthAndBrokenFiles) {
  TextParser p;
  auto empty = write("e.txt", "");
  auto s = analyze_ok(p, empty);
  EXPECT_EQ(s.total_rows, 0u);
  ASSERT_EQ(s.columns.size(), 2u);
  EXPECT_TRUE(s.columns[0].sample_values.empty());
  EXPECT_EQ(s.columns[1].sample_values, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(parse_all(p, empty).empty());

  auto fwf = parser_for_path(write("data.fwf", "AB  12\nCD  34\n"));
  ASSERT_TRUE(fwf.ok());
  EXPECT_EQ(parse_all(**fwf, (dir_ / "data.fwf").string()).size(), 2u);

  auto bad = write("bad.log", "ok\n\xff\n");
  EXPECT_EQ(p.analyze(bad).error(), "Failed to read file: stream did not contain valid UTF-8");
  EXPECT_EQ(p.parse(bad, std::nullopt).error(), "Failed to read file: stream did not contain valid UTF-8");
  // A limit of 0 still opens the file, so a missing path is an error and not an empty list.
  for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0)})
    EXPECT_EQ(p.parse((dir_ / "gone.log").string(), limit).error(),
              "Failed to read file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarnwell::file_parsers
