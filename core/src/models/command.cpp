#include "models/command.hpp"

#include <array>
#include <cmath>

#include "models/json_read.hpp"
#include "util/json.hpp"

namespace tarnwell::models {
namespace {

struct StageNames {
  std::string_view stored;
  std::string_view message;
};

constexpr std::array<StageNames, kWorkflowStageCount> kStages{{
    {"scanning", "Scanning"},
    {"review_findings", "ReviewFindings"},
    {"apply_masking", "ApplyMasking"},
    {"vault_review", "VaultReview"},
    {"generating_report", "GeneratingReport"},
    {"report_ready", "ReportReady"},
    {"exported", "Exported"},
}};

nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

const util::JsonRecord<BatchScanConfig>& batch_scan_record() {
  using B = BatchScanConfig;
  static const util::JsonRecord<B> r{"BatchScanConfig",
                                     {
                                         util::json_optional("max_file_size", &B::max_file_size),
                                         util::json_optional("max_depth", &B::max_depth),
                                         util::json_optional("include_extensions", &B::include_extensions),
                                         util::json_optional("exclude_patterns", &B::exclude_patterns),
                                         util::json_optional("follow_symlinks", &B::follow_symlinks),
                                     }};
  return r;
}

}  // namespace

Result<BatchScanConfig> deserialize_batch_scan_config(const nlohmann::json& value) {
  return read_value_with(value, batch_scan_record());
}

util::JsonResult<BatchScanConfig> read_batch_scan_config_json(const util::JsonValue& value,
                                                              util::JsonDecodeContext& ctx) {
  return batch_scan_record()(value, ctx);
}

ReplyEnvelope ReplyEnvelope::ok(nlohmann::json data) { return {true, std::move(data), std::nullopt}; }

ReplyEnvelope ReplyEnvelope::failure(std::string error) { return {false, nullptr, std::move(error)}; }

ReplyEnvelope ReplyEnvelope::from_result(Result<nlohmann::json> result) {
  if (result) return ok(std::move(result).value());
  return failure(std::move(result).error());
}

nlohmann::ordered_json ReplyEnvelope::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["success"] = success;
  out["data"] = success ? nlohmann::ordered_json(data) : nlohmann::ordered_json(nullptr);
  out["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  return out;
}

std::string ReplyEnvelope::to_text() const { return util::json_compact(to_json()); }

nlohmann::json scheduler_config_to_json(const SchedulerConfig& c) {
  nlohmann::json out = nlohmann::json::object();
  out["scan_time"] = c.scan_time;
  out["scan_mode"] = c.scan_mode;
  out["is_active"] = c.is_active;
  out["last_run"] = optional_text(c.last_run);
  out["last_heartbeat"] = optional_text(c.last_heartbeat);
  out["host_ids"] = c.host_ids;
  out["pii_categories"] = c.pii_categories;
  out["frequency"] = c.frequency;
  out["days_of_week"] = c.days_of_week;
  return out;
}

nlohmann::json connection_test_to_json(const ConnectionTestResult& r) {
  nlohmann::json out = nlohmann::json::object();
  out["success"] = r.success;
  out["message"] = r.message;
  if (r.server_version) out["server_version"] = *r.server_version;
  return out;
}

nlohmann::json table_info_to_json(const TableInfo& t) {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = t.name;
  out["schema"] = optional_text(t.schema);
  out["row_count"] = t.row_count ? nlohmann::json(*t.row_count) : nlohmann::json(nullptr);
  return out;
}

nlohmann::json table_list_to_json(const std::vector<TableInfo>& tables) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : tables) out.push_back(table_info_to_json(t));
  return out;
}

nlohmann::json mutation_result_to_json(std::uint64_t rows_affected) {
  nlohmann::json out = nlohmann::json::object();
  out["success"] = true;
  out["rows_affected"] = rows_affected;
  return out;
}

nlohmann::json pattern_test_result_to_json(const PatternTestResult& r) {
  nlohmann::json out = nlohmann::json::object();
  out["regex_match"] = r.regex_match;
  out["validator_pass"] = r.validator_pass;
  out["context_pass"] = r.context_pass;
  out["final_confidence"] = r.final_confidence;
  return out;
}

std::string_view workflow_stage_as_str(WorkflowStage s) {
  return kStages[static_cast<std::size_t>(s)].stored;
}

std::string_view workflow_stage_message_name(WorkflowStage s) {
  return kStages[static_cast<std::size_t>(s)].message;
}

std::optional<WorkflowStage> parse_workflow_stage(std::string_view text) {
  for (std::size_t i = 0; i < kStages.size(); ++i) {
    if (kStages[i].stored == text) return static_cast<WorkflowStage>(i);
  }
  return std::nullopt;
}

Result<WorkflowStage> read_stored_workflow_stage(std::string_view text) {
  if (auto stage = parse_workflow_stage(text)) return *stage;
  return Err{"unknown workflow stage in stored row: " + util::json_debug_quote(text)};
}

Status can_transition_to(WorkflowStage from, WorkflowStage to) {
  if (to == WorkflowStage::Exported || to >= from) return ok_status();
  return Err{"Illegal workflow transition: " + std::string(workflow_stage_message_name(from)) + " \u2192 " +
             std::string(workflow_stage_message_name(to)) + " (backward)"};
}

nlohmann::json serialize_workflow(const WorkflowRecord& w) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = w.id;
  out["scan_session_id"] = w.scan_session_id;
  out["stage"] = std::string(workflow_stage_as_str(w.stage));
  if (w.proposed_masking_json) out["proposed_masking_json"] = *w.proposed_masking_json;
  out["vault_entry_ids"] = w.vault_entry_ids;
  if (w.report_id) out["report_id"] = *w.report_id;
  out["correlation_id"] = w.correlation_id;
  out["created_at"] = w.created_at;
  out["updated_at"] = w.updated_at;
  return out;
}

void write_status_field(nlohmann::json& object) { object["status"] = "running"; }

void write_percentage_field(nlohmann::json& object, float percentage) {
  if (std::isfinite(percentage)) {
    object["percentage"] = static_cast<double>(percentage);
  } else {
    object["percentage"] = nullptr;
  }
}

}  // namespace tarnwell::models
