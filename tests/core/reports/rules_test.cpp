// The regulation scope rules, buckets, ranks, residency rule, report names
// of PII types and the regulation catalogue.
#include "reports/rules.hpp"

#include <gtest/gtest.h>

#include "reports/catalogue.hpp"

namespace tarnwell::reports {
namespace {

using models::PiiKind;
using models::PiiType;

std::vector<std::string> codes(const PiiType& t, std::optional<std::string> country,
                               Sector s = Sector::Other) {
  std::vector<std::string> out;
  for (auto c : regulations_for_finding(t, country, s)) out.emplace_back(regulation_code_text(c));
  return out;
}

using V = std::vector<std::string>;

TEST(ReportRules, SectorParsing) {
  EXPECT_EQ(parse_sector("  Healthcare\t"), Sector::Healthcare);
  EXPECT_EQ(parse_sector("HIPAA"), Sector::Healthcare);
  EXPECT_EQ(parse_sector("BFSI"), Sector::Bfsi);
  EXPECT_EQ(parse_sector("insurance"), Sector::Insurance);
  EXPECT_EQ(parse_sector("bank"), Sector::Other);
  EXPECT_EQ(parse_sector(""), Sector::Other);
}

TEST(ReportRules, RegulationsForFinding) {
  struct Case {
    PiiType type;
    std::optional<std::string> country;
    Sector sector;
    V expected;
  };
  const Case cases[] = {
      {PiiKind::Email, " in ", Sector::Other, {"GDPR", "DPDP"}},
      {PiiKind::CreditCard, "IN", Sector::Bfsi, {"PCI_DSS_V4", "GDPR", "RBI_TOKENIZATION", "DPDP", "SEBI"}},
      {PiiKind::Phi, "US-CA", Sector::Healthcare, {"HIPAA", "GDPR", "CCPA"}},
      {PiiKind::Ifsc, "IN", Sector::Other, {"DPDP"}},
      {PiiKind::Ifsc, "US", Sector::Other, {"CCPA"}},
      {PiiKind::Ifsc, std::nullopt, Sector::Other, {}},
      {PiiKind::UpiId, "FR", Sector::Other, {}},
      {PiiType::custom("badge"), "IN", Sector::Bfsi, {}},
      {PiiKind::Email, "us-ca", Sector::Other, {"GDPR", "CCPA"}},
      {PiiKind::Email, "US-NY", Sector::Other, {"GDPR"}},
      {PiiKind::DateOfBirth, std::nullopt, Sector::Other, {"GDPR", "HIPAA"}},
      {PiiKind::DateOfBirth, "US", Sector::Healthcare, {"GDPR", "HIPAA", "CCPA"}},
      {PiiKind::Aadhaar, std::nullopt, Sector::Insurance, {"DPDP", "GDPR", "IRDAI"}},
      {PiiKind::Email, "IN, US", Sector::Other, {"GDPR"}},
      {PiiKind::Cpf, "BR", Sector::Other, {"LGPD", "GDPR"}},
      {PiiKind::Ssn, "US", Sector::Other, {"PCI_DSS_V4", "GDPR", "CCPA"}},
      {PiiKind::PostalCode, "IN", Sector::Other, {"GDPR", "DPDP"}},
      {PiiKind::VehicleReg, "JP", Sector::Other, {"DPDP", "JAPAN_APPI"}},
      {PiiKind::Password, "EU", Sector::Other, {"PCI_DSS_V4", "GDPR"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codes(c.type, c.country, c.sector), c.expected)
        << models::pii_type_as_str(c.type) << " / " << c.country.value_or("<none>");
}

TEST(ReportRules, EveryNamedTypeFallsInOneBucket) {
  std::size_t secret = 0, confidential = 0, internal = 0;
  for (std::size_t i = 0; i < models::kNamedPiiKinds; ++i) {
    const auto [classification, label] = report_bucket(PiiType(static_cast<PiiKind>(i)));
    switch (classification) {
      case models::DataClassification::Secret:
        ++secret;
        EXPECT_EQ(label, "CRITICAL");
        break;
      case models::DataClassification::Confidential:
        ++confidential;
        EXPECT_EQ(label, "HIGH");
        break;
      case models::DataClassification::Internal:
        ++internal;
        EXPECT_EQ(label, "MEDIUM");
        break;
    }
  }
  EXPECT_EQ(secret, 48u);
  EXPECT_EQ(confidential, 11u);
  EXPECT_EQ(internal, 1u);
  EXPECT_EQ(report_bucket(PiiType::custom("x")).second, "MEDIUM");
  EXPECT_EQ(report_bucket(PiiKind::Ifsc).second, "CRITICAL");
  EXPECT_EQ(report_bucket(PiiKind::Coordinates).second, "HIGH");
}

TEST(ReportRules, RanksAndWeightsMatchExactLabels) {
  EXPECT_EQ(severity_rank("CRITICAL"), 4);
  EXPECT_EQ(severity_rank("LOW"), 1);
  EXPECT_EQ(severity_rank("critical"), 0);
  EXPECT_EQ(severity_weight("HIGH"), 10);
  EXPECT_EQ(severity_weight("MEDIUM"), 3);
  EXPECT_EQ(severity_weight("High"), 0);
}

TEST(ReportRules, ResidencyNeedsTheFindingsOwnIndianCountry) {
  const std::optional<std::string> none;
  EXPECT_TRUE(is_residency_violation("IN", PiiKind::CreditCard, none));
  EXPECT_TRUE(is_residency_violation("IN", PiiKind::BankAccount, "US"));
  EXPECT_FALSE(is_residency_violation("IN", PiiKind::CreditCard, "IN"));
  EXPECT_FALSE(is_residency_violation("in", PiiKind::CreditCard, none));
  EXPECT_FALSE(is_residency_violation(" IN", PiiKind::CreditCard, none));
  EXPECT_FALSE(is_residency_violation(none, PiiKind::CreditCard, none));
  EXPECT_FALSE(is_residency_violation("IN", PiiKind::Iban, none));
}

TEST(ReportRules, DisplayTypes) {
  EXPECT_EQ(report_display_type(PiiKind::CreditCard), "Credit Card");
  EXPECT_EQ(report_display_type(PiiType::custom(R"( {"custom": "Employee Code", "x": 1} )")),
            "Employee Code");
  EXPECT_EQ(report_display_type(PiiType::custom("{broken}")), "{broken}");
  EXPECT_EQ(report_display_type(PiiType::custom(R"({"custom":"a","custom":"b"})")),
            R"({"custom":"a","custom":"b"})");
  EXPECT_EQ(report_display_type(PiiType::custom(R"({"custom":5})")), R"({"custom":5})");
  EXPECT_EQ(report_display_type(PiiType::custom("  Badge  ")), "Badge");
}

TEST(RegulationCatalogue, NamesAndHints) {
  EXPECT_EQ(regulation_display_name("GDPR"), "GDPR (General Data Protection Regulation)");
  EXPECT_EQ(regulation_display_name("LGPD"), "LGPD (Lei Geral de Proteção de Dados)");
  for (const char* unknown : {"gdpr", " GDPR", "GDPR ", "UK GDPR", "UNCLASSIFIED"})
    EXPECT_EQ(regulation_display_name(unknown), unknown);
  for (int i = 0; i < 18; ++i) {
    const std::string code(regulation_code_text(static_cast<RegulationCode>(i)));
    EXPECT_EQ(remediation_hint(std::vector<std::string>{code}).size(), 1u) << code;
  }
  const std::vector<std::string> list = {"PDPA_THAILAND", "gdpr", "PDPA_SINGAPORE", "UK GDPR",
                                         "PDPA_THAILAND"};
  const auto hints = remediation_hint(list);
  ASSERT_EQ(hints.size(), 3u);
  EXPECT_EQ(hints[0].regulation, "PDPA_THAILAND");
  EXPECT_EQ(hints[1].regulation, "PDPA_SINGAPORE");
  EXPECT_EQ(hints[0].message, hints[1].message);
  EXPECT_EQ(hints[2], hints[0]);
  EXPECT_TRUE(remediation_hint(std::vector<std::string>{}).empty());
}

}  // namespace
}  // namespace tarnwell::reports
