#include "reports/report_model.hpp"

namespace tarnwell::reports {

std::string_view sector_as_str(Sector s) {
  switch (s) {
    case Sector::Bfsi:
      return "bfsi";
    case Sector::Insurance:
      return "insurance";
    case Sector::Healthcare:
      return "healthcare";
    case Sector::Other:
      break;
  }
  return "other";
}

ComplianceReportInput new_report_input(std::string session_id) {
  ComplianceReportInput input;
  input.session_id = std::move(session_id);
  return input;
}

ComplianceReportInput with_report_findings(ComplianceReportInput input,
                                           std::vector<models::FindingRecord> findings) {
  input.findings = std::move(findings);
  return input;
}

ComplianceReportInput with_report_scan_context(ComplianceReportInput input, ScanDetails details) {
  input.scan_details = std::move(details);
  return input;
}

ComplianceReportInput with_selected_patterns(ComplianceReportInput input, std::vector<std::string> patterns) {
  input.selected_patterns = std::move(patterns);
  return input;
}

std::uint64_t filed_count(const ComplianceReport& report, const std::string& code) {
  if (auto it = report.filed_counts.find(code); it != report.filed_counts.end()) return it->second;
  auto list = report.findings_by_regulation.find(code);
  return list == report.findings_by_regulation.end() ? 0 : list->second.size();
}

}  // namespace tarnwell::reports
