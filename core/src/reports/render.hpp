#pragma once
// The one entry that renders a report: pretty JSON, CSV with one line per
// regulation and finding, or the HTML page (html.hpp). Rendering reads only
// the report, so the same report always gives the same bytes.

#include <string>

#include "reports/report_model.hpp"
#include "util/result.hpp"

namespace tarnwell::reports {

enum class ReportFormat { Json, Csv, Html };

// Only Json can fail ("JSON render failed: {}").
Result<std::string> render_report(const ComplianceReport& report, ReportFormat format);

// The members in declaration order, two spaces per level, no final line feed.
std::string render_report_json(const ComplianceReport& report);
std::string render_report_csv(const ComplianceReport& report);

}  // namespace tarnwell::reports
