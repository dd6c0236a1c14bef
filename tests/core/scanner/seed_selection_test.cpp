// Selections of registry patterns by framework, by country and by name.

#include "scanner/seed_selection.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "scanner/regulation_tagging.hpp"

namespace tarnwell::scanner {
namespace {

using models::PiiKind;

SeedPatternRow make_row(std::string country, std::string entity) {
  SeedPatternRow r;
  r.country_code = std::move(country);
  r.entity_name = std::move(entity);
  r.is_global = r.country_code == "ALL";
  r.name = r.is_global ? r.entity_name : r.entity_name + " (" + r.country_code + ")";
  r.regex = "x";
  r.category = "General";
  r.pii_type = PiiKind::Passport;
  return r;
}

const std::vector<SeedPatternRow>& rows() {
  static const std::vector<SeedPatternRow> r{
      make_row("ALL", "Email Address"),  make_row("FR", "Passport Number"), make_row("GB", "Passport Number"),
      make_row("DE", "Passport Number"), make_row("BR", "CPF Number"),      make_row("de", "Odd Row"),
      make_row("XX", "Unlisted Row"),    make_row("EE", "Empty Framework"), make_row("ALL", "Credit Card")};
  return r;
}

const CountryFrameworkMap& map() {
  static const CountryFrameworkMap m{{"FR", "GDPR"},
                                     {"GB", "UK-GDPR / DPA 2018"},
                                     {"DE", "GDPR (BDSG)"},
                                     {"BR", "LGPD"},
                                     {"US", "CCPA/HIPAA/Sectoral"}};
  return m;
}

std::vector<std::string> names(const std::vector<PatternDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

using Names = std::vector<std::string>;

TEST(SeedSelection, FoldsFrameworkNames) {
  EXPECT_EQ(fold_framework_name("UK GDPR"), "uk gdpr");
  EXPECT_EQ(fold_framework_name("uk-gdpr"), "uk gdpr");
  EXPECT_EQ(fold_framework_name(" UK_GDPR\u00a0"), "uk gdpr");
  EXPECT_EQ(fold_framework_name("UK-GDPR / DPA 2018"), "uk gdpr dpa 2018");
  EXPECT_EQ(fold_framework_name("-GDPR-"), "gdpr");
  EXPECT_EQ(fold_framework_name(" - / "), "");
  EXPECT_EQ(fold_framework_name("ÄNDERUNG"), "änderung");
}

TEST(SeedSelection, ByFrameworkComparesFoldedTextsBothWays) {
  const Names gdpr_family{"Passport Number (FR)", "Passport Number (GB)", "Passport Number (DE)"};
  EXPECT_EQ(names(seed_patterns_for_frameworks(rows(), map(), {"GDPR"}, false)), gdpr_family);
  // "UK GDPR" and "uk-gdpr" select the same rows, GB's among them.
  auto spaced = names(seed_patterns_for_frameworks(rows(), map(), {"UK GDPR"}, false));
  EXPECT_EQ(spaced, (Names{"Passport Number (FR)", "Passport Number (GB)"}));
  EXPECT_EQ(names(seed_patterns_for_frameworks(rows(), map(), {"uk-gdpr"}, false)), spaced);
  EXPECT_EQ(names(seed_patterns_for_frameworks(rows(), map(), {"uk_gdpr"}, false)), spaced);
  // Trimmed and lower-cased; several names add up, in registry order.
  EXPECT_EQ(
      names(seed_patterns_for_frameworks(rows(), map(), {"  gdpr ", "LGPD"}, false)),
      (Names{"Passport Number (FR)", "Passport Number (GB)", "Passport Number (DE)", "CPF Number (BR)"}));
  // The request may contain the framework as well.
  EXPECT_EQ(names(seed_patterns_for_frameworks(rows(), map(), {"LGPD (Brazil)"}, false)),
            (Names{"CPF Number (BR)"}));
  EXPECT_EQ(names(seed_patterns_for_frameworks(rows(), map(), {"GDPR"}, true)),
            (Names{"Email Address", "Passport Number (FR)", "Passport Number (GB)", "Passport Number (DE)",
                   "Credit Card"}));
  // Names that fold to nothing select nothing but the global rows.
  EXPECT_TRUE(seed_patterns_for_frameworks(rows(), map(), {"", " ", "-"}, false).empty());
  EXPECT_EQ(names(seed_patterns_for_frameworks(rows(), map(), {""}, true)),
            (Names{"Email Address", "Credit Card"}));
  EXPECT_TRUE(seed_patterns_for_frameworks(rows(), map(), {"PCI DSS"}, false).empty());
}

TEST(SeedSelection, ByCountryUpperCasesCodes) {
  EXPECT_EQ(names(select_seed_patterns(rows(), map(), {"de"}, false)),
            (Names{"Passport Number (DE)", "Odd Row (de)"}));
  EXPECT_EQ(names(select_seed_patterns(rows(), map(), {"DE", "de"}, false)),
            (Names{"Passport Number (DE)", "Odd Row (de)"}));
  EXPECT_EQ(names(select_seed_patterns(rows(), map(), {"FR"}, true)),
            (Names{"Email Address", "Passport Number (FR)", "Credit Card"}));
  EXPECT_EQ(names(select_seed_patterns(rows(), map(), {"ALL"}, false)),
            (Names{"Email Address", "Credit Card"}));
  EXPECT_EQ(names(select_seed_patterns(rows(), map(), {}, true)), (Names{"Email Address", "Credit Card"}));
  EXPECT_TRUE(select_seed_patterns(rows(), map(), {"HN"}, false).empty());
  // Selected rows come converted and tagged.
  auto de = select_seed_patterns(rows(), map(), {"DE"}, false);
  ASSERT_FALSE(de.empty());
  EXPECT_EQ(de[0].primary_framework, "GDPR (BDSG)");
}

TEST(SeedSelection, RowByRowStepAdvancesPastWhatItExamined) {
  std::unordered_set<std::string> codes{"GB", "BR"};
  auto pos = rows().cbegin();
  auto first = seed_regulation_rows(pos, rows().cend(), false, codes, map());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "Passport Number (GB)");
  EXPECT_EQ(pos - rows().cbegin(), 3);
  auto second = seed_regulation_rows(pos, rows().cend(), false, codes, map());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "CPF Number (BR)");
  EXPECT_FALSE(seed_regulation_rows(pos, rows().cend(), false, codes, map()));
  EXPECT_EQ(pos, rows().cend());
  EXPECT_FALSE(seed_regulation_rows(pos, rows().cend(), true, codes, map()));
}

TEST(SeedSelection, ByRawEntityName) {
  EXPECT_EQ(names(seed_patterns_named(rows(), map(), {"Passport Number"})),
            (Names{"Passport Number (FR)", "Passport Number (GB)", "Passport Number (DE)"}));
  // Display names are not entity names.
  EXPECT_TRUE(seed_patterns_named(rows(), map(), {"Passport Number (FR)"}).empty());
  EXPECT_EQ(names(seed_patterns_named(rows(), map(), {"Email Address", "CPF Number"})),
            (Names{"Email Address", "CPF Number (BR)"}));
  EXPECT_TRUE(seed_patterns_named(rows(), map(), {}).empty());
}

TEST(SeedSelection, ShippedTables) {
  auto gdpr = seed_patterns_for_frameworks({"GDPR"}, false);
  std::set<std::string> countries;
  for (const auto& d : gdpr) countries.insert(*d.country_code);
  for (const char* c : {"FR", "DE", "AT", "BG", "GB", "NO", "IS"}) EXPECT_TRUE(countries.count(c)) << c;
  for (const char* c : {"CH", "US", "BR"}) EXPECT_FALSE(countries.count(c)) << c;
  EXPECT_EQ(countries.size(), 31u);

  std::set<std::string> uk;
  for (const auto& d : seed_patterns_for_frameworks({"uk-gdpr"}, false)) uk.insert(*d.country_code);
  EXPECT_EQ(uk, (std::set<std::string>{"GB", "BE", "CY", "CZ", "DK", "EE", "ES", "FI", "FR", "GR",
                                       "HR", "HU", "IE", "IS", "IT", "LI", "LT", "LU", "LV", "MT",
                                       "NL", "NO", "PL", "PT", "RO", "SE", "SI", "SK"}));

  auto de = select_seed_patterns({"de"}, false);
  ASSERT_FALSE(de.empty());
  for (const auto& d : de) EXPECT_EQ(d.country_code, "DE");
  auto with_global = select_seed_patterns({"DE"}, true);
  std::size_t globals = 0;
  for (const auto& r : seed_pattern_rows()) globals += r.is_global;
  EXPECT_EQ(with_global.size(), de.size() + globals);
  EXPECT_EQ(select_seed_patterns({}, true).size(), globals);

  auto passports = seed_patterns_named({"Passport Number"});
  EXPECT_GT(passports.size(), 10u);
  for (const auto& d : passports) EXPECT_EQ(d.pii_type, models::PiiType(PiiKind::Passport)) << d.name;
}

}  // namespace
}  // namespace tarnwell::scanner
