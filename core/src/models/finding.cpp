#include "models/finding.hpp"

#include "util/time.hpp"

namespace tarnwell::models {
namespace {

template <class Json>
Json finding_value(const FindingRecord& f) {
  Json out = Json::object();
  out["id"] = f.id;
  out["host_id"] = f.host_id;
  out["host_name"] = f.host_name;
  out["database_name"] = f.database_name;
  out["table_name"] = f.table_name;
  out["column_name"] = f.column_name;
  out["pii_type"] = Json(pii_type_to_json(f.pii_type));
  out["severity"] = std::string(severity_as_str(f.severity));
  out["classification"] = std::string(data_classification_as_str(f.classification));
  out["matched_value"] = f.matched_value;
  if (f.full_row) out["full_row"] = Json(*f.full_row);
  out["confidence"] = f.confidence;
  out["scan_timestamp"] = format_scan_timestamp(f.scan_timestamp);
  out["compliance_tags"] = f.compliance_tags;
  if (f.country_code) out["country_code"] = *f.country_code;
  if (f.sector) out["sector"] = *f.sector;
  if (f.scan_session_id) out["scan_session_id"] = *f.scan_session_id;
  if (f.vault_entry_id) out["vault_entry_id"] = *f.vault_entry_id;
  if (f.is_masked) out["is_masked"] = *f.is_masked;
  out["row_number"] = f.row_number ? Json(*f.row_number) : Json(nullptr);
  if (f.last_modified_at) out["last_modified_at"] = *f.last_modified_at;
  return out;
}

}  // namespace

nlohmann::json serialize_finding(const FindingRecord& f) { return finding_value<nlohmann::json>(f); }

nlohmann::ordered_json finding_to_ordered_value(const FindingRecord& f) {
  return finding_value<nlohmann::ordered_json>(f);
}

nlohmann::ordered_json finding_to_value(const std::vector<FindingRecord>& findings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& f : findings) out.push_back(finding_to_ordered_value(f));
  return out;
}

void write_findings_field(nlohmann::json& object, const std::vector<FindingRecord>& findings) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : findings) list.push_back(serialize_finding(f));
  object["findings"] = std::move(list);
}

std::string findings_to_pretty_json(const std::vector<FindingRecord>& findings) {
  // Matched values come from outside data and need not be valid UTF-8; the
  // export must not fail on them.
  return finding_to_value(findings).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string format_scan_timestamp(FindingTime t) { return util::format_rfc3339_z(t); }

}  // namespace tarnwell::models
