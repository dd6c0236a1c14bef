// The built-in country table and the country-to-framework map.

#include "scanner/country_table.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tarnwell::scanner {
namespace {

TEST(CountryTable, ReadsOneLine) {
  auto row = parse_country_row(
      R"x("IN","India","DPDP (Digital Personal Data Protection)","utf8mb4","YYYY-MM-DD","MEDIUM","1")x");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (CountryRow{"IN", "India", "DPDP (Digital Personal Data Protection)", "utf8mb4",
                              "YYYY-MM-DD", "MEDIUM", true}));
  // Unicode white space around the quotes goes, as do carriage returns at the end.
  auto spaced =
      parse_country_row("\u00a0\"JP\" ,\"Japan\",\"APPI\",\"shift_jis\",\"YYYY-MM-DD\",\"MEDIUM\", 0 \r\r");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->country_code, "JP");
  EXPECT_FALSE(spaced->is_default);
  EXPECT_FALSE(parse_country_row(R"("AD","Andorra","Law","utf8mb4","YYYY-MM-DD","MEDIUM")"));
  EXPECT_FALSE(parse_country_row(R"("AD","Andorra","Law","utf8mb4","YYYY-MM-DD","MEDIUM","0","x")"));
  EXPECT_FALSE(parse_country_row(R"("XX","Comma, Land","F","utf8mb4","YYYY-MM-DD","MEDIUM","0")"));
  EXPECT_FALSE(parse_country_row(""));
}

TEST(CountryTable, FrameworkMapSkipsEmptyAndKeepsTheLaterLine) {
  auto rows = parse_countries_csv(
      "\"AA\",\"A\",\" First \",\"e\",\"d\",\"r\",\"0\"\n"
      "\"BB\",\"B\",\"  \",\"e\",\"d\",\"r\",\"0\"\n"
      "\"AA\",\"A\",\"Second\",\"e\",\"d\",\"r\",\"0\"\n"
      "\"aa\",\"A\",\"Lower\",\"e\",\"d\",\"r\",\"0\"");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].regulatory_framework, "  ");  // blanks inside the quotes stay; the map trims them
  auto map = build_country_framework_map(rows);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("AA"), "Second");
  EXPECT_EQ(map.at("aa"), "Lower");
  EXPECT_FALSE(map.count("BB"));
  EXPECT_TRUE(parse_countries_csv("").empty());
}

TEST(CountryTable, ShippedTable) {
  const auto text = country_table_text();
  ASSERT_EQ(text.back(), '\n');
  auto rows = parse_countries_csv();
  ASSERT_EQ(rows.size(), 127u);
  EXPECT_EQ(rows.front(),
            (CountryRow{"AD", "Andorra", "Law 29/2021", "utf8mb4", "YYYY-MM-DD", "MEDIUM", false}));
  EXPECT_EQ(rows.back().country_code, "ZW");
  std::set<std::string> codes;
  int defaults = 0;
  for (const auto& r : rows) {
    EXPECT_TRUE(codes.insert(r.country_code).second) << r.country_code;
    EXPECT_EQ(r.date_format, "YYYY-MM-DD");
    EXPECT_EQ(r.risk_level, "MEDIUM");
    EXPECT_FALSE(r.regulatory_framework.empty()) << r.country_code;
    defaults += r.is_default;
    if (r.is_default) {
      EXPECT_EQ(r.country_code, "IN");
    }
  }
  EXPECT_EQ(defaults, 1);

  const auto& map = country_framework_map();
  EXPECT_EQ(&map, &country_framework_map());
  EXPECT_EQ(map.size(), 127u);
  const std::pair<const char*, const char*> frameworks[] = {{"DE", "GDPR (BDSG)"},
                                                            {"FR", "GDPR"},
                                                            {"GB", "UK-GDPR / DPA 2018"},
                                                            {"US", "CCPA/HIPAA/Sectoral"},
                                                            {"BR", "LGPD"},
                                                            {"HN", "Draft Law"},
                                                            {"SG", "PDPA"},
                                                            {"NG", "NDPR / NDPA"},
                                                            {"AT", "GDPR / DSG"},
                                                            {"ZW", "Data Protection Act 2021"}};
  for (auto [code, framework] : frameworks) EXPECT_EQ(map.at(code), framework) << code;
  for (const auto& r : rows) {
    const std::string want =
        r.country_code == "BY" || r.country_code == "RU"                             ? "cp1251"
        : r.country_code == "JP"                                                     ? "shift_jis"
        : r.country_code == "TR"                                                     ? "iso-8859-9"
        : r.country_code == "CN"                                                     ? "gb18030"
        : r.country_code == "HK" || r.country_code == "MO" || r.country_code == "TW" ? "big5"
        : r.country_code == "KR"                                                     ? "euc-kr"
        : r.country_code == "KZ" || r.country_code == "UA" || r.country_code == "UZ" ? "cp1251"
                                                                                     : "utf8mb4";
    EXPECT_EQ(r.encoding, want) << r.country_code;
  }
}

}  // namespace
}  // namespace tarnwell::scanner
