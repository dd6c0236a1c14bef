#pragma once
// The commands around a scan's aftermath that the browser interface shows:
// workflows from scan to exported report, error logs and retry advice, and
// the scan summaries and dashboard figures, which read or write the store
// only; and the hand-over of a rendered report to the backend service for
// e-mail, which touches no table and holds no store lock while it waits.

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "dispatch.hpp"
#include "models/command.hpp"
#include "storage/sql.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace tarnwell::server {
class AppState;
}

namespace tarnwell::server::handlers {

// Reads the nine workflow columns in their order. A stage text that is not
// one of the seven makes the row unreadable, as do non-text values; an
// unreadable id list reads as empty.
Result<models::WorkflowRecord> workflow_from_row(const storage::Row& row);

Result<nlohmann::json> create_workflow(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_workflow(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> list_workflows(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> advance_workflow(AppState& state, const nlohmann::json& args);

Result<nlohmann::json> get_error_logs(AppState& state, const nlohmann::json& args);
Result<std::unique_ptr<ReplyBody>> get_error_logs_reply(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> classify_error(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_retry_delay(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_connector_metrics(AppState& state, const nlohmann::json& args);

Result<nlohmann::json> get_scan_summary(AppState& state, const nlohmann::json& args);
Result<std::unique_ptr<ReplyBody>> get_scan_summary_reply(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_dashboard_stats(AppState& state, const nlohmann::json& args);
// A session's findings in insertion order, `limit` (at most 100,000) from
// `offset`; written as its rows are read.
Result<nlohmann::json> get_session_results(AppState& state, const nlohmann::json& args);
Result<std::unique_ptr<ReplyBody>> get_session_results_reply(AppState& state, const nlohmann::json& args);

// Where send_report_email keeps the backend's two tokens.
struct BackendTokenStore {
  std::function<Result<std::string>(std::string_view id)> get;
  std::function<Status(std::string_view id, std::string_view value)> put;
};
// The secret store.
BackendTokenStore default_backend_token_store();

// Sends the report; on a 401 answer renews the token pair once, stores it
// and sends again.
Result<nlohmann::json> send_report_email(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> send_report_email(const nlohmann::json& args, const BackendTokenStore& tokens);

// The clock these commands read "now" from (nullptr: the system clock).
// Tests only.
void set_reports_clock_for_tests(const util::Clock* clock);

}  // namespace tarnwell::server::handlers
