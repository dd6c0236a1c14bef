#pragma once
// The compliance analysis: one pass over a session's findings that files
// each under its regulations, classifies and counts it, groups it per column
// and per host/database/table/column/type, then assembles the report with
// its hints, risk score and overall status. Pure apart from the clock that
// stamps generated_at; never fails.

#include "reports/report_model.hpp"
#include "util/time.hpp"

namespace tarnwell::reports {

// Matched values appear in the report masked (export_mask), whatever the
// caller passed.
ComplianceReport analyze_compliance(ComplianceReportInput input);
ComplianceReport analyze_compliance(ComplianceReportInput input, const util::Clock& clock);

}  // namespace tarnwell::reports
