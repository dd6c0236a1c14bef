#pragma once
// Reply records of commands, the directory-scan input record, the reply
// envelope and the workflow stage with its transition rule.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_decode.hpp"
#include "util/result.hpp"

namespace tarnwell::models {

// {"success", "data", "error"}, always in this order, compact.
struct ReplyEnvelope {
  bool success = true;
  nlohmann::json data;               // null on failure
  std::optional<std::string> error;  // absent (null) on success

  static ReplyEnvelope ok(nlohmann::json data);
  static ReplyEnvelope failure(std::string error);
  static ReplyEnvelope from_result(Result<nlohmann::json> result);

  nlohmann::ordered_json to_json() const;
  // Compact UTF-8 text; invalid UTF-8 in a string is replaced, never thrown.
  std::string to_text() const;
};

struct SchedulerConfig {
  std::string scan_time;
  std::string scan_mode;
  bool is_active = false;
  std::optional<std::string> last_run;
  std::optional<std::string> last_heartbeat;
  std::vector<std::string> host_ids;
  std::vector<std::string> pii_categories;
  std::string frequency;
  std::vector<std::string> days_of_week;
};
nlohmann::json scheduler_config_to_json(const SchedulerConfig& c);

struct ConnectionTestResult {
  bool success = false;
  std::string message;
  std::optional<std::string> server_version;
};
nlohmann::json connection_test_to_json(const ConnectionTestResult& r);

struct TableInfo {
  std::string name;
  std::optional<std::string> schema;
  std::optional<std::int64_t> row_count;
};
nlohmann::json table_info_to_json(const TableInfo& t);
nlohmann::json table_list_to_json(const std::vector<TableInfo>& tables);

struct ColumnInfo {
  std::string name;
  std::string data_type;
  bool is_nullable = false;
  bool is_primary_key = false;
};

struct MutationResult {
  bool success = true;
  std::uint64_t rows_affected = 0;
};
nlohmann::json mutation_result_to_json(std::uint64_t rows_affected);

struct PatternTestResult {
  bool regex_match = false;
  bool validator_pass = false;
  bool context_pass = false;
  std::string final_confidence;
};
nlohmann::json pattern_test_result_to_json(const PatternTestResult& r);

enum class WorkflowStage : std::uint8_t {
  Scanning,
  ReviewFindings,
  ApplyMasking,
  VaultReview,
  GeneratingReport,
  ReportReady,
  Exported,
};
inline constexpr std::size_t kWorkflowStageCount = 7;

// "scanning", "review_findings", ... "exported".
std::string_view workflow_stage_as_str(WorkflowStage s);
// "Scanning", "ReviewFindings", ... "Exported".
std::string_view workflow_stage_message_name(WorkflowStage s);
// Exactly one of the seven stored names; anything else gives none. Readers
// of stored rows must treat none as unreadable rather than pick a stage.
std::optional<WorkflowStage> parse_workflow_stage(std::string_view text);
// For readers of stored rows: a stage text that is none of the seven makes
// the row unreadable ("unknown workflow stage in stored row: {text}").
Result<WorkflowStage> read_stored_workflow_stage(std::string_view text);
// Forward moves, staying put and any move to Exported are allowed; others
// fail with "Illegal workflow transition: {from} → {to} (backward)".
Status can_transition_to(WorkflowStage from, WorkflowStage to);

struct WorkflowRecord {
  std::string id;
  std::string scan_session_id;
  WorkflowStage stage = WorkflowStage::Scanning;
  std::optional<std::string> proposed_masking_json;
  std::vector<std::string> vault_entry_ids;
  std::optional<std::string> report_id;
  std::string correlation_id;
  std::string created_at;
  std::string updated_at;
};
using Workflow = WorkflowRecord;
nlohmann::json serialize_workflow(const WorkflowRecord& w);

// Members of the progress record fixed here: "status" is "running";
// "percentage" is the float widened to double, null when not finite.
void write_status_field(nlohmann::json& object);
void write_percentage_field(nlohmann::json& object, float percentage);

struct BatchScanConfig {
  std::optional<std::uint64_t> max_file_size;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::vector<std::string>> include_extensions;
  std::optional<std::vector<std::string>> exclude_patterns;
  std::optional<bool> follow_symlinks;

  friend bool operator==(const BatchScanConfig&, const BatchScanConfig&) = default;
};
inline constexpr std::uint64_t kDefaultMaxFileSize = 524'288'000;
inline constexpr std::uint64_t kDefaultMaxDepth = 50;
// Callers wrap errors as "invalid scan config: {}".
Result<BatchScanConfig> deserialize_batch_scan_config(const nlohmann::json& value);
// The same rules over the strict reader's value, where a repeated key is
// still visible ("duplicate field `max_file_size`").
util::JsonResult<BatchScanConfig> read_batch_scan_config_json(const util::JsonValue& value,
                                                              util::JsonDecodeContext& ctx);

}  // namespace tarnwell::models
