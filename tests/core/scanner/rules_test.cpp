// Per-type rules, entity-name classification and the salted fingerprint.
#include <gtest/gtest.h>

#include "scanner/entity_classification.hpp"
#include "scanner/fingerprint.hpp"
#include "scanner/pii_rules.hpp"

namespace tarnwell::scanner {
namespace {

using models::DataClassification;
using models::PiiKind;
using models::PiiType;
using models::Severity;

TEST(PiiRules, TableRowsAcrossTheOrder) {
  struct Row {
    PiiKind kind;
    Severity severity;
    DataClassification classification;
    int priority;
  };
  const Row rows[] = {
      {PiiKind::Email, Severity::Medium, DataClassification::Confidential, 2},
      {PiiKind::Name, Severity::Low, DataClassification::Confidential, 7},
      {PiiKind::Ssn, Severity::High, DataClassification::Secret, 1},
      {PiiKind::Passport, Severity::High, DataClassification::Secret, 10},
      {PiiKind::Cnpj, Severity::High, DataClassification::Secret, 1},
      {PiiKind::SsnUk, Severity::High, DataClassification::Secret, 10},
      {PiiKind::Cccd, Severity::High, DataClassification::Secret, 2},
      {PiiKind::CreditCard, Severity::Critical, DataClassification::Secret, 3},
      {PiiKind::DebitCard, Severity::High, DataClassification::Secret, 10},
      {PiiKind::BankAccount, Severity::High, DataClassification::Secret, 8},
      {PiiKind::IpAddress, Severity::Low, DataClassification::Confidential, 4},
      {PiiKind::DeviceId, Severity::Medium, DataClassification::Confidential, 7},
      {PiiKind::Username, Severity::Medium, DataClassification::Confidential, 10},
      {PiiKind::AccessToken, Severity::Critical, DataClassification::Secret, 3},
      {PiiKind::PostalCode, Severity::Low, DataClassification::Internal, 9},
      {PiiKind::Coordinates, Severity::Medium, DataClassification::Confidential, 5},
      {PiiKind::Tan, Severity::High, DataClassification::Secret, 2},
      {PiiKind::RationCard, Severity::High, DataClassification::Secret, 4},
      {PiiKind::UpiId, Severity::High, DataClassification::Secret, 10},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.kind));
    EXPECT_EQ(severity_for_pii_type(r.kind), r.severity);
    EXPECT_EQ(classification_for_pii_type(r.kind), r.classification);
    EXPECT_EQ(dedup_priority_for_pii_type(r.kind), r.priority);
  }
  // Only three kinds are low, and only postal codes internal.
  int low = 0, internal = 0;
  for (std::size_t i = 0; i < models::kNamedPiiKinds; ++i) {
    PiiType t(static_cast<PiiKind>(i));
    low += severity_for_pii_type(t) == Severity::Low;
    internal += classification_for_pii_type(t) == DataClassification::Internal;
    EXPECT_GE(dedup_priority_for_pii_type(t), 1);
    EXPECT_LE(dedup_priority_for_pii_type(t), 10);
  }
  EXPECT_EQ(low, 3);
  EXPECT_EQ(internal, 1);
}

TEST(PiiRules, CustomTypesBySeverityKeywords) {
  EXPECT_EQ(severity_for_pii_type(PiiType::custom("Employee Passport No")), Severity::High);
  EXPECT_EQ(severity_for_pii_type(PiiType::custom("Birthplace")), Severity::Medium);
  EXPECT_EQ(severity_for_pii_type(PiiType::custom("Zip")), Severity::Low);
  EXPECT_EQ(severity_for_pii_type(PiiType::custom("SECRET Notes")), Severity::Critical);
  EXPECT_EQ(severity_for_pii_type(PiiType::custom("passport token")), Severity::Critical);
  EXPECT_EQ(classification_for_pii_type(PiiType::custom("Password")), DataClassification::Internal);
  EXPECT_EQ(dedup_priority_for_pii_type(PiiType::custom("Password")), 10);
}

TEST(EntityClassification, KeywordGroupsAsWholeWords) {
  const PatternCriticality critical{"Sensitive Personal Data", "critical",
                                    "Strong Encryption, Restricted Access"};
  const PatternCriticality high{"Sensitive Personal Data", "high", "Encryption, Masking"};
  const PatternCriticality medium{"Personal Data", "medium", "Encryption, Access Control"};
  const PatternCriticality low{"Technical Data", "low", "Monitoring"};
  struct Case {
    const char* name;
    PatternCriticality want;
  };
  const Case cases[] = {
      {"Credit Card", critical},
      {"CVV Code", critical},
      {"Debit Card", high},
      {"credit_card", low},
      {"Bank card CVV", critical},
      {"Email Address", medium},
      {"IP Address", medium},
      {"Date of Birth", medium},
      {"Name", low},
      {"Full Name", low},
      {"", low},
      // Keywords never hit inside another word.
      {"Phone (Philippines)", medium},
      {"Vaccination record", low},
      {"Registration number", low},
      {"Arabic name", low},
      {"Tax ID (EIN/TIN)", high},
      {"PHI", high},
      {"Passport (India)", high},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_entity_name(c.name), c.want) << c.name;
}

TEST(Fingerprint, NormalisesValueNotSalt) {
  // Expected digests computed independently (Python hashlib).
  const std::string want = "98853c3a833445b01ae4c13262fedddf302c7e1d99840e8bd4a3bfe56983df76";
  EXPECT_EQ(edm_fingerprint("s1", "alice smith"), want);
  EXPECT_EQ(edm_fingerprint("s1", "  Alice   SMITH\t"), want);
  EXPECT_EQ(edm_fingerprint("s1", "alice\nsmith"), want);
  EXPECT_EQ(edm_fingerprint("s1", "alice\u00a0\u2003smith"), want);
  EXPECT_EQ(edm_fingerprint("s2", "alice smith"),
            "371da6fe4f6cf4f9bd930fbf2a91fe9f84c690b77a270d005e871ce21a32447c");
  EXPECT_NE(edm_fingerprint("s1 ", "alice smith"), want);
  EXPECT_NE(edm_fingerprint("S1", "alice smith"), want);
  EXPECT_EQ(edm_fingerprint("", "x"), "37469d4452548140e06297c8f2e0d9319d52d7b7978beb1661500a200d41b965");
  EXPECT_EQ(edm_fingerprint("s1", " \t "),
            "ab13d3d4ad38b62524c5816ce1df51417f5c2eef02682a8cbb7680f2e7e880ed");
  EXPECT_EQ(edm_fingerprint("s1", "é"), "8ab71fb83318b0c07bff58beacf9679fc3ae38139881417e436ab163f4083363");
  EXPECT_NE(edm_fingerprint("s1", "É"), edm_fingerprint("s1", "é"));
}

}  // namespace
}  // namespace tarnwell::scanner
