#pragma once
// The one scan schedule: its settings, its status (the next run in the
// server's local time and the countdown to it) and the run-now request,
// which only publishes an event: the server starts no scan by timer.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "models/command.hpp"
#include "storage/sql.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace tarnwell::server {
class AppState;
}

namespace tarnwell::server::handlers {

// The schedule before anything was saved: "02:00", "hybrid", inactive,
// "daily", no hosts, categories or days.
models::SchedulerConfig default_scheduler_config();

// The stored schedule; a missing or unreadable row or value gives the
// defaults, never an error. The caller holds the store lock.
models::SchedulerConfig load_scheduler_config(storage::Connection conn);
// Writes the whole row; the error is "write scheduler config failed: {}".
// The caller holds the store lock.
Status save_scheduler_config(storage::Connection conn, const models::SchedulerConfig& config);

// The numbers (Mon 0 … Sun 6) of the entries that are day names, in list
// order; other entries are skipped.
std::vector<int> weekday_index(const std::vector<std::string>& days);

// The status object of a schedule at the clock's "now", in the process's
// local time zone.
nlohmann::json scheduler_status(const models::SchedulerConfig& config, const util::Clock& clock);

Result<nlohmann::json> get_scheduler_config(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> update_scheduler_config(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> toggle_scheduler(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_scheduler_status(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> run_scheduler_now(AppState& state, const nlohmann::json& args);

}  // namespace tarnwell::server::handlers
