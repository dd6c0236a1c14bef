// The compliance analysis: the worked example in full, then the edge cases
// that each rule of the analysis decides.
#include "reports/analysis.hpp"

#include <gtest/gtest.h>

#include "report_fixture.hpp"
#include "reports/export_text.hpp"

namespace tarnwell::reports {
namespace {

using models::PiiKind;
using models::PiiType;
using testing::finding;
using testing::fixed_clock;
using V = std::vector<std::string>;

std::vector<std::string> ids(const std::vector<ReportFinding>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.id);
  return out;
}

TEST(ComplianceAnalysis, WorkedExample) {
  const auto r = analyze_compliance(testing::worked_input(), fixed_clock());
  EXPECT_EQ(r.session_id, "sess-1");
  EXPECT_EQ(r.generated_at, "2025-03-02T08:30:00+00:00");
  EXPECT_EQ(r.connection_country, "IN");
  EXPECT_EQ(r.risk_score, 63);
  EXPECT_EQ(r.executive_summary.by_severity,
            (std::map<std::string, std::uint64_t>{{"CRITICAL", 2}, {"HIGH", 1}, {"MEDIUM", 1}}));
  EXPECT_EQ(r.executive_summary.total_findings, 4u);
  EXPECT_EQ(r.executive_summary.distinct_pii_types, 3u);
  EXPECT_EQ(r.executive_summary.distinct_tables, 3u);
  EXPECT_EQ(r.executive_summary.residency_violations, 0u);
  EXPECT_EQ(r.executive_summary.regulations_in_scope, (V{"DPDP", "GDPR", "PCI_DSS_V4", "RBI_TOKENIZATION"}));

  ASSERT_EQ(r.findings_by_regulation.size(), 4u);
  EXPECT_EQ(ids(r.findings_by_regulation.at("DPDP")), (V{"f1", "f2", "f3", "f4"}));
  EXPECT_EQ(ids(r.findings_by_regulation.at("GDPR")), (V{"f1", "f2", "f3", "f4"}));
  EXPECT_EQ(ids(r.findings_by_regulation.at("PCI_DSS_V4")), (V{"f2", "f3"}));
  EXPECT_EQ(ids(r.findings_by_regulation.at("RBI_TOKENIZATION")), (V{"f2", "f3"}));
  const auto& email = r.findings_by_regulation.at("GDPR")[0];
  EXPECT_EQ(email.regulations, (V{"GDPR", "DPDP"}));
  EXPECT_EQ(email.pii_type, "Email");
  EXPECT_EQ(email.severity, "HIGH");
  EXPECT_EQ(email.display_value, "***.com");
  EXPECT_EQ(email.scan_timestamp, "2025-03-01T10:15:42.120+00:00");
  EXPECT_EQ(r.findings_by_regulation.at("PCI_DSS_V4")[0].regulations,
            (V{"PCI_DSS_V4", "GDPR", "RBI_TOKENIZATION", "DPDP"}));
  EXPECT_EQ(r.findings_by_regulation.at("DPDP")[3].regulations, (V{"GDPR", "DPDP"}));

  const std::vector<SensitiveField> top = {{"db1", "payments", "card", "Credit Card", 2, "CRITICAL"},
                                           {"db1", "users", "email", "Email", 1, "HIGH"},
                                           {"db2", "addr", "zip", "Postal Code", 1, "MEDIUM"}};
  EXPECT_EQ(r.top_sensitive_fields, top);

  ASSERT_EQ(r.detailed_findings.size(), 3u);
  const auto& card = r.detailed_findings[0];
  EXPECT_EQ(card.host_name + "/" + card.database_name + "/" + card.table_name + "/" + card.column_name,
            "h1/db1/payments/card");
  EXPECT_EQ(card.count, 2u);
  EXPECT_EQ(card.confidence, 95);
  EXPECT_EQ(card.display_value, "***1111");
  EXPECT_EQ(card.classification, models::DataClassification::Secret);
  EXPECT_EQ(card.regulations, (V{"DPDP", "GDPR", "PCI_DSS_V4", "RBI_TOKENIZATION"}));
  EXPECT_EQ(r.detailed_findings[1].table_name, "users");
  EXPECT_EQ(r.detailed_findings[2].host_name, "h2");

  ASSERT_EQ(r.remediation_hints.size(), 9u);
  EXPECT_EQ(r.remediation_hints[0].regulation, "DPDP");
  EXPECT_EQ(r.remediation_hints[3].regulation, "RBI_TOKENIZATION");
  EXPECT_EQ(r.remediation_hints[4].regulation, "ISO 27001 / SOC 2");
  EXPECT_EQ(r.remediation_hints[8].regulation, "Incident Response");

  const ClassificationMatrix m{2, 1, 1, 0, "Failed"};
  EXPECT_EQ(r.classification_matrix, m);
}

TEST(ComplianceAnalysis, NoFindings) {
  auto input = new_report_input("empty");
  input.clean_tables = {{"h", "d", "t", "2025-03-01 10:00:00"}};
  const auto r = analyze_compliance(std::move(input), fixed_clock());
  EXPECT_EQ(r.executive_summary.total_findings, 0u);
  EXPECT_TRUE(r.executive_summary.by_severity.empty());
  EXPECT_TRUE(r.findings_by_regulation.empty());
  EXPECT_TRUE(r.executive_summary.regulations_in_scope.empty());
  EXPECT_EQ(r.risk_score, 0);
  EXPECT_EQ(r.classification_matrix.overall_compliance_status, "Pass");
  ASSERT_EQ(r.remediation_hints.size(), 5u);
  EXPECT_EQ(r.remediation_hints[0].regulation, "ISO 27001 / SOC 2");
  EXPECT_EQ(r.clean_tables.size(), 1u);
}

TEST(ComplianceAnalysis, RiskScoreCapsAndBuckets) {
  auto many = [](PiiType type, int n) {
    std::vector<models::FindingRecord> out;
    for (int i = 0; i < n; ++i) out.push_back(finding(std::to_string(i), type, "h", "d", "t", "c"));
    return out;
  };
  auto score = [&](PiiType type, int n) {
    return analyze_compliance(with_report_findings(new_report_input("s"), many(type, n)), fixed_clock())
        .risk_score;
  };
  EXPECT_EQ(score(PiiKind::CreditCard, 5), 100);
  EXPECT_EQ(score(PiiKind::PostalCode, 33), 99);
  EXPECT_EQ(score(PiiKind::PostalCode, 34), 100);
  EXPECT_EQ(score(PiiKind::Email, 1), 10);

  auto ssn = with_report_findings(new_report_input("s"), many(PiiKind::Ssn, 1));
  ssn.connection_country = "US";
  const auto r = analyze_compliance(std::move(ssn), fixed_clock());
  EXPECT_EQ(r.executive_summary.regulations_in_scope, (V{"CCPA", "GDPR", "PCI_DSS_V4"}));
  EXPECT_EQ(r.risk_score, 25);
  EXPECT_EQ(r.classification_matrix.sensitive_count, 1u);
}

TEST(ComplianceAnalysis, UnclassifiedAndCustomTypes) {
  auto input = with_report_findings(new_report_input("s"),
                                    {finding("a", PiiKind::Ifsc, "h", "d", "t", "c"),
                                     finding("b", PiiType::custom("Badge"), "h", "d", "t", "c2")});
  input.connection_country = "FR";
  const auto r = analyze_compliance(std::move(input), fixed_clock());
  EXPECT_EQ(r.executive_summary.regulations_in_scope, (V{"UNCLASSIFIED"}));
  EXPECT_EQ(ids(r.findings_by_regulation.at("UNCLASSIFIED")), (V{"a", "b"}));
  EXPECT_EQ(r.remediation_hints.size(), 5u);
  EXPECT_EQ(r.risk_score, 28);
  EXPECT_EQ(r.classification_matrix.internal_count, 1u);
}

TEST(ComplianceAnalysis, TopFieldsKeepTenByCountThenColumn) {
  std::vector<models::FindingRecord> fs;
  // Twelve columns; "c05" twice, the rest once; two tables share column "c00".
  for (int i = 0; i < 12; ++i) {
    std::string col = "c" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    fs.push_back(
        finding("x" + std::to_string(i), PiiKind::Email, "h", "d", "t" + std::to_string(11 - i), col));
  }
  fs.push_back(finding("y", PiiKind::Email, "h", "d", "t6", "c05"));
  fs.push_back(finding("z", PiiKind::Email, "h", "d", "t0", "c00"));
  const auto r = analyze_compliance(with_report_findings(new_report_input("s"), fs), fixed_clock());
  ASSERT_EQ(r.top_sensitive_fields.size(), 10u);
  EXPECT_EQ(r.top_sensitive_fields[0].column_name, "c05");
  EXPECT_EQ(r.top_sensitive_fields[0].count, 2u);
  // Equal count and column: the key order (table t0 before t11) stays.
  EXPECT_EQ(r.top_sensitive_fields[1].table_name, "t0");
  EXPECT_EQ(r.top_sensitive_fields[2].table_name, "t11");
  EXPECT_EQ(r.top_sensitive_fields[3].column_name, "c01");
  EXPECT_EQ(r.top_sensitive_fields[9].column_name, "c08");
}

TEST(ComplianceAnalysis, GroupsAndOwnCountryFields) {
  auto a = finding("a", PiiKind::CreditCard, "h", "d", "t", "c", 60, "4111111111111111");
  a.last_modified_at = "2025-01-01";
  auto b = finding("b", PiiKind::CreditCard, "h", "d", "t", "c", 70, "5555");
  b.country_code = "IN";
  b.sector = " bfsi ";
  b.last_modified_at = "2025-02-01";
  auto c = finding("c", PiiKind::Email, "other-host", "d", "t", "c");
  const auto r = analyze_compliance(with_report_findings(new_report_input("s"), {a, b, c}), fixed_clock());
  ASSERT_EQ(r.detailed_findings.size(), 2u);
  const auto& card = r.detailed_findings[0];
  EXPECT_EQ(card.count, 2u);
  EXPECT_EQ(card.confidence, 70);
  EXPECT_EQ(card.display_value, "***1111");
  EXPECT_EQ(card.last_modified_at, "2025-02-01");
  EXPECT_EQ(card.regulations, (V{"DPDP", "GDPR", "PCI_DSS_V4", "RBI_TOKENIZATION", "SEBI"}));
  EXPECT_EQ(r.executive_summary.residency_violations, 1u);
  EXPECT_EQ(r.executive_summary.distinct_tables, 1u);
  EXPECT_EQ(r.findings_by_regulation.at("GDPR")[1].display_value, "****");
}

TEST(ComplianceAnalysis, MaskingTwiceChangesNothing) {
  auto raw = testing::worked_input();
  auto masked = testing::worked_input();
  for (auto& f : masked.findings) f.matched_value = export_mask(f.matched_value);
  EXPECT_EQ(analyze_compliance(std::move(raw), fixed_clock()),
            analyze_compliance(std::move(masked), fixed_clock()));
}

TEST(ReportModel, SettersReplaceAndDefaultsHold) {
  auto input = new_report_input("s");
  EXPECT_EQ(input.sector, Sector::Other);
  EXPECT_FALSE(input.connection_country);
  input = with_selected_patterns(std::move(input), {"a"});
  input = with_selected_patterns(std::move(input), {"b", "c"});
  EXPECT_EQ(input.selected_patterns, (V{"b", "c"}));
  ScanDetails d;
  d.table_count = 3;
  input = with_report_scan_context(std::move(input), d);
  EXPECT_EQ(input.scan_details.table_count, 3u);
  EXPECT_EQ(sector_as_str(Sector::Bfsi), "bfsi");
}

}  // namespace
}  // namespace tarnwell::reports
