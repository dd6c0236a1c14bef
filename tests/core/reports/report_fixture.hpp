#pragma once
// Findings and reports for the report tests.

#include <string>

#include "models/finding.hpp"
#include "reports/analysis.hpp"
#include "util/time.hpp"

namespace tarnwell::reports::testing {

inline models::FindingRecord finding(std::string id, models::PiiType type, std::string host,
                                     std::string database, std::string table, std::string column,
                                     std::uint8_t confidence = 80, std::string value = "value-0000") {
  models::FindingRecord f;
  f.id = std::move(id);
  f.pii_type = std::move(type);
  f.host_name = std::move(host);
  f.database_name = std::move(database);
  f.table_name = std::move(table);
  f.column_name = std::move(column);
  f.confidence = confidence;
  f.matched_value = std::move(value);
  f.scan_timestamp = util::parse_rfc3339_utc("2025-03-01T10:15:42.120+00:00").value();
  return f;
}

inline const util::ManualClock& fixed_clock() {
  static const util::ManualClock clock(util::parse_rfc3339_utc("2025-03-02T08:30:00+00:00").value());
  return clock;
}

// The four findings of the worked example: email, two card numbers, a
// postal code, on a connection in India.
inline ComplianceReportInput worked_input() {
  using models::PiiKind;
  auto input = new_report_input("sess-1");
  input = with_report_findings(
      std::move(input),
      {finding("f1", PiiKind::Email, "h1", "db1", "users", "email", 80, "alice@example.com"),
       finding("f2", PiiKind::CreditCard, "h1", "db1", "payments", "card", 90, "4111111111111111"),
       finding("f3", PiiKind::CreditCard, "h1", "db1", "payments", "card", 95, "5500005555555559"),
       finding("f4", PiiKind::PostalCode, "h2", "db2", "addr", "zip", 70, "560001")});
  input.connection_country = "IN";
  return input;
}

}  // namespace tarnwell::reports::testing
