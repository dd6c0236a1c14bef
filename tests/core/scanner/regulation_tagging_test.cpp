// Framework tags of registry rows: pre-tags, the country's framework, and the
// rules table.

#include "scanner/regulation_tagging.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwell::scanner {
namespace {

using models::PiiKind;
using models::PiiType;
using Tags = std::vector<std::string>;

SeedPatternRow make_row(std::string country, std::string entity, std::string category, PiiType type,
                        Tags pre = {}) {
  SeedPatternRow r;
  r.country_code = std::move(country);
  r.entity_name = std::move(entity);
  r.is_global = r.country_code == "ALL";
  r.name = r.is_global ? r.entity_name : r.entity_name + " (" + r.country_code + ")";
  r.regex = "x";
  r.category = std::move(category);
  r.pii_type = std::move(type);
  r.frameworks = std::move(pre);
  r.weight = 7;
  return r;
}

TEST(RegulationTagging, DefinitionCarriesTheRow) {
  auto d = registry_entry_to_pattern(make_row("DE", "Passport Number", "Passport", PiiKind::Passport),
                                     country_framework_map());
  EXPECT_EQ(d.name, "Passport Number (DE)");
  EXPECT_EQ(d.regex, "x");
  EXPECT_EQ(d.country_code, "DE");
  EXPECT_EQ(d.category, "Passport");
  EXPECT_EQ(d.pii_type, PiiType(PiiKind::Passport));
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.weight, 7);
  EXPECT_EQ(d.frameworks, (Tags{"GDPR (BDSG)", "GDPR"}));
  EXPECT_EQ(d.primary_framework, "GDPR (BDSG)");

  auto empty = registry_entry_to_pattern(make_row("", "Thing", "", PiiType::custom("Thing")), {});
  EXPECT_FALSE(empty.country_code);
  EXPECT_FALSE(empty.category);
  EXPECT_TRUE(empty.frameworks.empty());
  EXPECT_FALSE(empty.primary_framework);
}

TEST(RegulationTagging, ShippedMapCases) {
  struct Case {
    SeedPatternRow row;
    Tags frameworks;
    std::optional<std::string> primary;
  };
  const Tags gdpr_pre{"GDPR", "PSD2", "AML 6AMLD"};
  const Tags swift_pre{"PCI DSS", "AML 6AMLD", "FATF Travel Rule"};
  const Case cases[] = {
      {make_row("FR", "Passport Number", "Passport", PiiKind::Passport), {"GDPR"}, "GDPR"},
      {make_row("DE", "IBAN (Bank Account)", "Financial", PiiKind::Iban, gdpr_pre), gdpr_pre, "GDPR"},
      {make_row("ALL", "SWIFT / BIC Code", "Financial", PiiKind::SwiftBic, swift_pre), swift_pre, "PCI DSS"},
      {make_row("ALL", "IBAN (Universal)", "Financial", PiiKind::Iban), {"PCI DSS"}, std::nullopt},
      {make_row("ALL", "Email Address", "General", PiiKind::Email), {}, std::nullopt},
      {make_row("GB", "NHS Number", "Health", PiiKind::HealthInsuranceId),
       {"UK-GDPR / DPA 2018", "UK GDPR", "HIPAA"},
       "UK-GDPR / DPA 2018"},
      {make_row("DE", "Health Insurance Number (KVNR)", "Health", PiiKind::HealthInsuranceId),
       {"GDPR (BDSG)", "GDPR", "HIPAA"},
       "GDPR (BDSG)"},
      {make_row("US", "Passport Number", "Passport", PiiKind::Passport),
       {"CCPA/HIPAA/Sectoral", "CCPA / CPRA", "VCDPA", "CPA", "CTDPA", "UCPA", "OCPA"},
       "CCPA/HIPAA/Sectoral"},
      {make_row("US", "Tax ID / EIN", "Tax ID", PiiKind::TaxId),
       {"CCPA/HIPAA/Sectoral"},
       "CCPA/HIPAA/Sectoral"},
      {make_row("US", "DEA Number", "Health", PiiKind::HealthInsuranceId),
       {"CCPA/HIPAA/Sectoral", "HIPAA"},
       "CCPA/HIPAA/Sectoral"},
      {make_row("US", "Thing", "General", PiiType::custom("Email")),
       {"CCPA/HIPAA/Sectoral"},
       "CCPA/HIPAA/Sectoral"},
      {make_row("NG", "BVN (Bank Verification Number)", "Financial", PiiKind::BankAccount),
       {"NDPR / NDPA", "PCI DSS"},
       "NDPR / NDPA"},
      // Map keys are upper case; the GDPR rule upper-cases.
      {make_row("de", "Passport Number", "Passport", PiiKind::Passport), {"GDPR"}, std::nullopt},
      {make_row("XX", "Passport Number", "financial", PiiKind::Passport), {"PCI DSS"}, std::nullopt},
      {make_row("gb", "Phone", "health", PiiKind::Phone), {"UK GDPR", "HIPAA"}, std::nullopt},
      {make_row("USA", "Phone", "Financial services", PiiKind::Phone), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = registry_entry_to_pattern(c.row, country_framework_map());
    EXPECT_EQ(d.frameworks, c.frameworks) << c.row.name;
    EXPECT_EQ(d.primary_framework, c.primary) << c.row.name;
  }
}

TEST(RegulationTagging, CaseInsensitiveDuplicatesOfEarlierTagsAreLeftOut) {
  CountryFrameworkMap map{{"FR", "gdpr"}, {"EE", ""}};
  auto d = registry_entry_to_pattern(make_row("FR", "Passport Number", "Financial", PiiKind::Passport), map);
  EXPECT_EQ(d.frameworks, (Tags{"gdpr", "PCI DSS"}));
  EXPECT_EQ(d.primary_framework, "gdpr");
}

TEST(RegulationTagging, AddFrameworkTag) {
  PatternDefinition d;
  d = add_framework_tag(std::move(d), "A");
  d = add_framework_tag(std::move(d), "B");
  d = add_framework_tag(std::move(d), "A");
  EXPECT_EQ(d.frameworks, (Tags{"A", "B"}));
  EXPECT_EQ(d.primary_framework, "A");
  d = add_framework_tag(std::move(d), "");
  EXPECT_EQ(d.frameworks, (Tags{"A", "B"}));
  EXPECT_FALSE(d.primary_framework);
}

TEST(RegulationTagging, RulesTable) {
  EXPECT_EQ(kRegulationRules[0]("ie", "", PiiKind::Email), "GDPR");
  EXPECT_EQ(kRegulationRules[0]("NO", "", PiiKind::Email), "GDPR");
  EXPECT_FALSE(kRegulationRules[0]("CH", "", PiiKind::Email));
  EXPECT_FALSE(kRegulationRules[1]("gbr", "", PiiKind::Email));
  EXPECT_EQ(kRegulationRules[2]("", "FINANCIAL", PiiKind::Email), "PCI DSS");
  EXPECT_EQ(kRegulationRules[3]("", "Health", PiiKind::Email), "HIPAA");
  for (PiiKind k : {PiiKind::Email, PiiKind::Phone, PiiKind::Name, PiiKind::Address, PiiKind::DateOfBirth,
                    PiiKind::Ssn, PiiKind::Passport, PiiKind::DriversLicense, PiiKind::CreditCard,
                    PiiKind::DebitCard, PiiKind::BankAccount, PiiKind::IpAddress})
    EXPECT_TRUE(is_us_state_law_type(k)) << models::pii_kind_stored_name(k);
  for (PiiKind k : {PiiKind::TaxId, PiiKind::Iban, PiiKind::HealthInsuranceId, PiiKind::PostalCode})
    EXPECT_FALSE(is_us_state_law_type(k)) << models::pii_kind_stored_name(k);
  EXPECT_FALSE(is_us_state_law_type(PiiType::custom("email")));
  EXPECT_EQ(kRegulationRules[9]("Us", "", PiiKind::Ssn), "OCPA");
  EXPECT_FALSE(kRegulationRules[9]("usa", "", PiiKind::Ssn));
}

}  // namespace
}  // namespace tarnwell::scanner
