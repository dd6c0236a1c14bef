#pragma once
// The compliance analysis: one pass over a session's findings that files
// each under its regulations, classifies and counts it, groups it per column
// and per host/database/table/column/type, then assembles the report with
// its hints, risk score and overall status. Pure apart from the clock that
// stamps generated_at; never fails.

#include <memory>

#include "reports/report_model.hpp"
#include "util/time.hpp"

namespace tarnwell::reports {

// The analysis one finding at a time, so a session's findings can be read
// from the store as they are analysed: it keeps the aggregates and the
// grouped detail rows, and the findings filed under each regulation only
// when asked to (the JSON and CSV reports list those, and can instead list
// them in later passes with filed_under and report_row).
class ComplianceAnalyzer {
 public:
  ComplianceAnalyzer(std::optional<std::string> connection_country, Sector sector, bool keep_filed);
  ~ComplianceAnalyzer();
  ComplianceAnalyzer(const ComplianceAnalyzer&) = delete;
  ComplianceAnalyzer& operator=(const ComplianceAnalyzer&) = delete;

  void add(const models::FindingRecord& finding);

  // The regulation codes the finding is listed under, in the order it is
  // listed (a code may repeat); UNCLASSIFIED when it has none. Valid until
  // the next call.
  const std::vector<std::string>& filed_under(const models::FindingRecord& finding);
  // The finding as a report lists it.
  ReportFinding report_row(const models::FindingRecord& finding);

  // The report of everything added. `input` gives the session, patterns,
  // scan details and clean tables; its findings are not read. Without
  // keep_filed, findings_by_regulation holds the regulations in scope, each
  // with an empty list.
  ComplianceReport finish(ComplianceReportInput input, const util::Clock& clock);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Matched values appear in the report masked (export_mask), whatever the
// caller passed.
ComplianceReport analyze_compliance(ComplianceReportInput input);
ComplianceReport analyze_compliance(ComplianceReportInput input, const util::Clock& clock);

}  // namespace tarnwell::reports
