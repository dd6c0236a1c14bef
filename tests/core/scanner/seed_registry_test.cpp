// The seed-pattern registry: its reading rules, the derived names, types and
// pre-tagged frameworks, and the shipped table checked row by row against its
// examples.

#include "scanner/seed_registry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "models/pii_type.hpp"
#include "scanner/country_table.hpp"
#include "scanner/regex.hpp"
#include "scanner/regex_scanner.hpp"
#include "scanner/regulation_tagging.hpp"
#include "scanner/text.hpp"

namespace tarnwell::scanner {
namespace {

using models::PiiKind;
using models::PiiType;

std::string line_with(std::string_view expression, std::string_view weight = "7",
                      std::string_view category = "Passport", std::string_view country = "DE",
                      std::string_view global = "0") {
  return "1," + std::string(country) + ",Passport Number," + std::string(expression) + "," +
         std::string(weight) + "," + std::string(category) + "," + std::string(global) +
         ",regex,NULL,2026-02-10 11:04:38,1";
}

TEST(SeedRegistryLine, ReadsColumnsFromBothEnds) {
  auto row = parse_seed_pattern_csv(line_with("C[0-9]{8}"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->country_code, "DE");
  EXPECT_EQ(row->entity_name, "Passport Number");
  EXPECT_EQ(row->name, "Passport Number (DE)");
  EXPECT_EQ(row->regex, "C[0-9]{8}");
  EXPECT_EQ(row->weight, 7);
  EXPECT_EQ(row->category, "Passport");
  EXPECT_FALSE(row->is_global);
  EXPECT_EQ(row->pii_type, PiiType(PiiKind::Passport));

  // Commas inside the expression stay with it.
  auto commas =
      parse_seed_pattern_csv(line_with("[0-9]{1,2}/[0-9]{1,2}/[0-9]{2,4}", "4", "General", "ALL", "1"));
  ASSERT_TRUE(commas);
  EXPECT_EQ(commas->regex, "[0-9]{1,2}/[0-9]{1,2}/[0-9]{2,4}");
  EXPECT_EQ(commas->weight, 4);
  EXPECT_EQ(commas->category, "General");
  EXPECT_TRUE(commas->is_global);
  EXPECT_EQ(commas->name, "Passport Number");

  // Quotes, white space and carriage returns around fields are dropped.
  auto quoted = parse_seed_pattern_csv(
      "9, \"FR\" ,\"Passport Number\", \"[0-9]{2}[A-Z]{2}\" ,+7,Passport,0,r,d,t,1\r\r");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->country_code, "FR");
  EXPECT_EQ(quoted->regex, "[0-9]{2}[A-Z]{2}");
  EXPECT_EQ(quoted->weight, 7);
}

TEST(SeedRegistryLine, SkipsWhatCannotBeRead) {
  EXPECT_FALSE(parse_seed_pattern_csv("1,DE,Name,x,7,Passport,0,regex,NULL,2026-02-10"));  // 10 fields
  EXPECT_TRUE(parse_seed_pattern_csv("1,DE,Name,x,7,Passport,0,regex,NULL,2026-02-10,1"));
  EXPECT_FALSE(parse_seed_pattern_csv("1,,Name,x,7,Passport,0,regex,NULL,t,1"));
  EXPECT_FALSE(parse_seed_pattern_csv("1,DE, ,x,7,Passport,0,regex,NULL,t,1"));
  EXPECT_FALSE(parse_seed_pattern_csv(line_with(" \"\" ")));
  EXPECT_FALSE(parse_seed_pattern_csv(line_with("(?=x)y")));  // refused by the engine
  EXPECT_FALSE(parse_seed_pattern_csv(line_with("[z-a]")));
  for (const char* c : {"DISABLED", "disabled", "Disabled"})
    EXPECT_FALSE(parse_seed_pattern_csv(line_with("x", "7", c))) << c;
  EXPECT_TRUE(parse_seed_pattern_csv(line_with("x", "7", "disabled later")));
}

TEST(SeedRegistryLine, WeightAndGlobalRules) {
  const std::pair<const char*, int> weights[] = {{"+7", 7}, {"007", 7}, {"255", 255}, {"-1", 0}, {"300", 0},
                                                 {"", 0},   {"7.5", 0}, {"+", 0},     {"x", 0}};
  for (auto [text, want] : weights)
    EXPECT_EQ(parse_seed_pattern_csv(line_with("x", text))->weight, want) << text;

  auto lower_all = parse_seed_pattern_csv(line_with("x", "7", "General", "all", "0"));
  EXPECT_FALSE(lower_all->is_global);
  EXPECT_EQ(lower_all->name, "Passport Number (all)");
  EXPECT_TRUE(parse_seed_pattern_csv(line_with("x", "7", "General", "all", "1"))->is_global);
  EXPECT_TRUE(parse_seed_pattern_csv(line_with("x", "7", "General", "ALL", "0"))->is_global);
}

TEST(SeedRegistryLine, ExpressionUnescaping) {
  EXPECT_EQ(unescape_seed_expression(R"(\\\\b[0-9]+\\\\b)"), R"(\b[0-9]+\b)");
  EXPECT_EQ(unescape_seed_expression(R"(\\b\\.)"), R"(\b\.)");
  EXPECT_EQ(unescape_seed_expression(R"([0-9]+\n)"), "[0-9]+");
  EXPECT_EQ(unescape_seed_expression(R"( a\nb )"), "ab");
  EXPECT_EQ(unescape_seed_expression(R"(\d\s)"), R"(\d\s)");
  EXPECT_EQ(parse_seed_pattern_csv(line_with(R"(\\\\bC\\d{8}\n)"))->regex, R"(\bC\d{8})");
}

TEST(SeedRegistryDerivation, TypesFromWholeWords) {
  struct Case {
    const char* name;
    const char* category;
    PiiType want;
  };
  const Case cases[] = {
      {"Email Address", "General", PiiKind::Email},
      {"Global Phone (E.164)", "General", PiiKind::Phone},
      {"Mobile Number (KE)", "Contact", PiiKind::Phone},
      {"Full Name (Common Pattern)", "General", PiiKind::Name},
      {"name", "", PiiKind::Name},
      {"IPv4 Address", "General", PiiKind::IpAddress},
      {"IP Address (XX)", "General", PiiKind::IpAddress},
      {"MAC Address", "General", PiiKind::MacAddress},
      {"Home Address (GB)", "General", PiiKind::Address},
      {"Date of Birth", "General", PiiKind::DateOfBirth},
      {"DOB (FR)", "General", PiiKind::DateOfBirth},
      {"IBAN (Bank Account) (DE)", "Financial", PiiKind::Iban},
      {"SWIFT / BIC Code", "Financial", PiiKind::SwiftBic},
      {"Bank State Branch (BSB) Number (AU)", "Financial", PiiKind::BankAccount},
      {"Driver's License (US)", "General", PiiKind::DriversLicense},
      {"Driving Licence Number (GB)", "National ID", PiiKind::DriversLicense},
      {"Plate (DE)", "Vehicle", PiiKind::VehicleReg},
      {"Social Security Number (AHV) (CH)", "National ID", PiiKind::Ssn},
      {"Tax ID (UEN / NRIC) (SG)", "Tax ID", PiiKind::Nric},
      {"Resident ID Number (CN)", "National ID", PiiKind::Cccd},
      {"Tax File Number (TFN) (AU)", "Tax ID", PiiKind::Tfn},
      {"Enterprise Number (BE)", "Tax ID", PiiKind::TaxId},
      {"Medicare Card Number (AU)", "Health", PiiKind::HealthInsuranceId},
      {"NHS Number (GB)", "Health", PiiKind::HealthInsuranceId},
      {"Postal Code (NL)", "Contact", PiiKind::PostalCode},
      {"Tan Number", "General", PiiKind::Tan},
      // Keywords inside other words count for nothing.
      {"Business Registration Number (KR)", "Tax ID", PiiKind::TaxId},
      {"Immigration ID (DO)", "National ID", PiiType::custom("National ID")},
      {"Arabic Account Code", "Financial", PiiType::custom("Financial")},
      {"Tanker Number", "General", PiiType::custom("Tanker Number")},
      {"Taxpayer Number (JM)", "General", PiiType::custom("Taxpayer Number (JM)")},
      {"Resident Identity Card (CN)", "National ID", PiiType::custom("National ID")},
      {"Cookie / Session ID", "Network", PiiType::custom("Network")},
      {"Odd Identifier (XX)", "", PiiType::custom("Odd Identifier (XX)")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(models::pii_type_as_str(seed_row_pii_type(c.name, c.category)), models::pii_type_as_str(c.want))
        << c.name;
}

TEST(SeedRegistryDerivation, PreTaggedFrameworks) {
  const std::vector<std::string> gdpr{"GDPR", "PSD2", "AML 6AMLD"};
  const std::vector<std::string> swift{"PCI DSS", "AML 6AMLD", "FATF Travel Rule"};
  EXPECT_EQ(seed_row_frameworks("IBAN (Bank Account) (DE)", "DE", "Financial"), gdpr);
  EXPECT_EQ(seed_row_frameworks("IBAN (Bank Account) (de)", "de", "Financial"), gdpr);
  EXPECT_TRUE(seed_row_frameworks("IBAN (Bank Account) (CH)", "CH", "Financial").empty());
  EXPECT_EQ(seed_row_frameworks("SWIFT / BIC Code", "ALL", "financial"), swift);
  EXPECT_TRUE(seed_row_frameworks("SWIFT / BIC Code", "ALL", "General").empty());
  EXPECT_TRUE(seed_row_frameworks("Arabic Account Code", "ALL", "Financial").empty());
  EXPECT_TRUE(seed_row_frameworks("Passport Number (DE)", "DE", "Passport").empty());
}

TEST(SeedRegistryDerivation, WholeWordMatching) {
  EXPECT_TRUE(text::contains_whole_word("tax id (xx)", "tax"));
  EXPECT_TRUE(text::contains_whole_word("global phone (e.164)", "e.164"));
  EXPECT_TRUE(text::contains_whole_word("resident id (cn)", "(cn)"));
  EXPECT_TRUE(text::contains_whole_word("a-bic-b", "bic"));
  EXPECT_FALSE(text::contains_whole_word("arabic", "bic"));
  EXPECT_FALSE(text::contains_whole_word("bicycle", "bic"));
  EXPECT_FALSE(text::contains_whole_word("taxé", "tax"));  // a non-ASCII letter is part of the word
  EXPECT_FALSE(text::contains_whole_word("étax", "tax"));
  EXPECT_TRUE(text::contains_whole_word("–tax–", "tax"));
  EXPECT_TRUE(text::contains_whole_word("arabic bic", "bic"));
  EXPECT_FALSE(text::contains_whole_word("anything", ""));
}

TEST(SeedRegistryTable, EmptyAndHeaderOnlyTables) {
  EXPECT_TRUE(parse_seed_pattern_table("").empty());
  EXPECT_TRUE(parse_seed_pattern_table("header\n").empty());
  auto rows = parse_seed_pattern_table("header\n" + line_with("x") + "\n\n" + line_with("y") + "\r\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].regex, "y");
}

// ---------------------------------------------------------------- the shipped table

std::vector<std::vector<std::string>> read_fixture(const std::string& file) {
  std::ifstream in(std::string(TARNWELL_SOURCE_DIR) + "/tests/core/scanner/fixtures/" + file);
  EXPECT_TRUE(in.good()) << file;
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::size_t start = 0;
    while (true) {
      auto tab = line.find('\t', start);
      cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    out.push_back(std::move(cols));
  }
  return out;
}

TEST(SeedRegistryTable, EveryShippedLineReadsAndCompiles) {
  const auto text = seed_pattern_table_text();
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  auto lines = table_text::split_lines(text);
  ASSERT_GT(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "id,country_code,entity_name,regex_pattern,weight,category,is_global,validation_logic,description,"
      "last_updated,is_selected");
  const auto& rows = seed_pattern_rows();
  EXPECT_EQ(&rows, &seed_pattern_rows());
  ASSERT_EQ(rows.size(), lines.size() - 1) << "a shipped line was skipped";

  std::set<std::string> names;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto fields = table_text::split_fields(lines[i]);
    std::string raw;
    for (std::size_t f = 3; f + 7 < fields.size(); ++f) raw += (f > 3 ? "," : "") + std::string(fields[f]);
    // The expressions are written as meant: the un-escaping rule must change nothing.
    EXPECT_EQ(raw.find("\\n"), std::string::npos) << lines[i];
    EXPECT_EQ(raw.find("\\\\"), std::string::npos) << lines[i];
    const auto& row = rows[i - 1];
    EXPECT_EQ(row.regex, raw) << lines[i];
    EXPECT_TRUE(Regex::compile(row.regex).ok()) << row.name;
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate " << row.name;
    EXPECT_EQ(row.is_global, row.country_code == "ALL") << row.name;
    EXPECT_GT(row.weight, 0) << row.name;
  }
}

TEST(SeedRegistryTable, CoversEveryCountryOfTheCountryTable) {
  std::set<std::string> with_rows;
  for (const auto& row : seed_pattern_rows()) with_rows.insert(row.country_code);
  for (const auto& country : parse_countries_csv()) {
    EXPECT_TRUE(with_rows.count(country.country_code)) << country.country_code;
  }
  for (const auto& code : with_rows) {
    if (code == "ALL") continue;
    bool listed = false;
    for (const auto& country : parse_countries_csv()) listed = listed || country.country_code == code;
    EXPECT_TRUE(listed) << code << " has rows but no country line";
  }
}

TEST(SeedRegistryTable, EveryRowHasItsIntendedType) {
  std::map<std::string, std::string> intended;
  for (const auto& cols : read_fixture("seed_rows.tsv")) {
    ASSERT_EQ(cols.size(), 2u);
    intended[cols[0]] = cols[1];
  }
  const auto& rows = seed_pattern_rows();
  EXPECT_EQ(intended.size(), rows.size());
  for (const auto& row : rows) {
    auto it = intended.find(row.name);
    ASSERT_NE(it, intended.end()) << row.name;
    std::string got = row.pii_type.is_custom() ? "custom:" + row.pii_type.custom_name
                                               : std::string(models::pii_kind_stored_name(row.pii_type.kind));
    EXPECT_EQ(got, it->second) << row.name;
  }
}

TEST(SeedRegistryTable, EveryRowFindsItsExamplesAndNotItsNearMisses) {
  std::map<std::string, const SeedPatternRow*> by_name;
  for (const auto& row : seed_pattern_rows()) by_name[row.name] = &row;
  std::map<std::string, std::pair<int, int>> seen;
  for (const auto& cols : read_fixture("seed_examples.tsv")) {
    ASSERT_EQ(cols.size(), 3u);
    auto it = by_name.find(cols[0]);
    ASSERT_NE(it, by_name.end()) << cols[0];
    auto re = Regex::compile(it->second->regex);
    ASSERT_TRUE(re.ok()) << cols[0];
    auto found = re->find(cols[2]);
    if (cols[1] == "match") {
      ASSERT_TRUE(found) << cols[0] << ": " << cols[2];
      EXPECT_EQ(found->in(cols[2]), cols[2]) << cols[0];
      ++seen[cols[0]].first;
    } else {
      ASSERT_EQ(cols[1], "miss");
      EXPECT_FALSE(found) << cols[0] << " found " << (found ? std::string(found->in(cols[2])) : "") << " in "
                          << cols[2];
      ++seen[cols[0]].second;
    }
  }
  for (const auto& [name, row] : by_name) {
    EXPECT_GE(seen[name].first, 1) << name << " has no example";
    EXPECT_GE(seen[name].second, 1) << name << " has no near miss";
  }
}

}  // namespace
}  // namespace tarnwell::scanner

namespace tarnwell::scanner {
namespace {

// Value detection, with its screening and validators, reports each example
// through the row's own pattern alone.
TEST(SeedRegistryTable, ExamplesAreReportedByValueDetection) {
  std::map<std::string, const SeedPatternRow*> by_name;
  for (const auto& row : seed_pattern_rows()) by_name[row.name] = &row;
  std::map<std::string, RegexScanner> scanners;
  for (const auto& cols : read_fixture("seed_examples.tsv")) {
    if (cols.size() != 3 || cols[1] != "match") continue;
    auto it = scanners.find(cols[0]);
    if (it == scanners.end()) {
      const SeedPatternRow* row = by_name.at(cols[0]);
      it = scanners
               .emplace(cols[0], compile_patterns({registry_entry_to_pattern(*row, country_framework_map())}))
               .first;
      ASSERT_EQ(it->second.patterns().size(), 1u) << cols[0];
    }
    EXPECT_FALSE(scan_value(it->second, cols[2]).empty()) << cols[0] << ": " << cols[2];
  }
}

}  // namespace
}  // namespace tarnwell::scanner
