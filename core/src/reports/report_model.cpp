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

}  // namespace tarnwell::reports
