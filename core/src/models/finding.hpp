#pragma once
// One piece of personal data found in one place. Written as JSON only (reply
// values and the pretty-printed export); the store reads it from its rows.
// The session a finding is stored under travels beside the record.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models/pii_type.hpp"

namespace tarnwell::models {

using FindingTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct FindingRecord {
  std::string id;
  std::string host_id;
  std::string host_name;
  std::string database_name;
  std::string table_name;
  std::string column_name;
  PiiType pii_type;
  Severity severity = Severity::Low;
  DataClassification classification = DataClassification::Internal;
  std::string matched_value;
  std::optional<nlohmann::json> full_row;
  std::uint8_t confidence = 0;
  FindingTime scan_timestamp{};
  std::vector<std::string> compliance_tags;
  std::optional<std::string> country_code;
  std::optional<std::string> sector;
  std::optional<std::string> scan_session_id;
  std::optional<std::string> vault_entry_id;
  std::optional<bool> is_masked;
  std::optional<std::uint64_t> row_number;
  std::optional<std::string> last_modified_at;

  friend bool operator==(const FindingRecord&, const FindingRecord&) = default;
};

// The reply value (keys end up in byte order). row_number is always present
// (null when absent); the other optional members are left out when absent.
nlohmann::json serialize_finding(const FindingRecord& f);
// The same members in declaration order.
nlohmann::ordered_json finding_to_ordered_value(const FindingRecord& f);
// A list of findings as one array in declaration order (the export's value).
nlohmann::ordered_json finding_to_value(const std::vector<FindingRecord>& findings);
// Sets object["findings"] to the array of serialize_finding values.
void write_findings_field(nlohmann::json& object, const std::vector<FindingRecord>& findings);
// The export text: two-space pretty JSON, members in declaration order; "[]"
// for no findings.
std::string findings_to_pretty_json(const std::vector<FindingRecord>& findings);

// RFC 3339 UTC ending in "Z", with 0/3/6/9 fraction digits.
std::string format_scan_timestamp(FindingTime t);

}  // namespace tarnwell::models
