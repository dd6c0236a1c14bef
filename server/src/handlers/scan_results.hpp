#pragma once
// The read side of the scan history: session and findings listings, results
// paging, session deletion, aggregates, the table inventory and the
// compliance-framework breakdowns.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "dispatch.hpp"
#include "util/result.hpp"

namespace tarnwell::storage {
class Database;
class Row;
}  // namespace tarnwell::storage

namespace tarnwell::server {
class AppState;
}

namespace tarnwell::server::handlers {

// Most rows any single listing returns, and the largest page size.
inline constexpr std::uint64_t kMaxFindingRows = 100000;

// The session id of a one-session command: "sessionId", or "session_id" only
// when "sessionId" is absent; nullopt unless the member found is text.
std::optional<std::string> session_id_arg(const nlohmann::json& args);
// The session list of a many-session command ("sessionIds", else
// "session_ids"); nullopt unless the member found is an array of texts.
std::optional<std::vector<std::string>> session_ids_arg(const nlohmann::json& args);

// Readers; each holds the store lock for its one statement only.
Result<nlohmann::json> load_scan_sessions(storage::Database& db);
Result<nlohmann::json> load_session_findings_page(storage::Database& db, const std::string& session_id,
                                                  std::uint64_t limit, std::uint64_t offset);
Result<nlohmann::json> load_all_findings(storage::Database& db);

// Compliance-tag counts over every finding of the session (or of the whole
// store without one), counted in the store.
using FrameworkBreakdown = std::map<std::string, std::uint64_t>;
Result<FrameworkBreakdown> framework_breakdown(storage::Database& db,
                                               const std::optional<std::string>& session_id);
// `framework` already lower-cased.
bool has_framework_tag(const std::string& framework, const nlohmann::json& finding);

// Called by delete_scan_session before the rows go, so a running scan of the
// session stops instead of writing into a deleted session. By default it
// sets the scan's cancel flag; tests replace it (nullptr: cancel nothing).
using CancelSessionHook = void (*)(const std::string& session_id);
// Returns the hook it replaces.
CancelSessionHook set_cancel_session_hook(CancelSessionHook hook);

Result<nlohmann::json> get_scan_sessions(AppState& state, const nlohmann::json& args);
// A page of a session's findings in the order they were stored (insertion
// order), so pages taken while a scan appends neither repeat nor skip; the
// reply is written as its rows are read.
Result<std::unique_ptr<ReplyBody>> get_scan_results_reply(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_scan_results(AppState& state, const nlohmann::json& args);

// Rows of one session's findings in insertion order, read `chunk` at a time,
// each chunk under its own hold of the store lock: `columns` is the select
// list (rowid is added first, so the row's own columns start at 1), the first
// chunk starts `offset` rows in, and at most `limit` rows are read in all.
class SessionRowReader {
 public:
  SessionRowReader(std::shared_ptr<storage::Database> db, std::string session_id, std::string columns,
                   std::uint64_t limit, std::uint64_t offset, std::size_t chunk);
  // Calls `each` for the rows of the next chunk; true when it read rows.
  // Errors are prefixed as the one-statement readers did: preparing with
  // `prepare`, binding with `query`, the very first step with `first_step`,
  // later steps and `each` with `row`.
  struct Prefixes {
    std::string prepare, query, first_step, row;
  };
  Result<bool> read(const std::function<Status(const storage::Row&)>& each, const Prefixes& prefixes);

 private:
  std::shared_ptr<storage::Database> db_;
  std::string session_id_;
  std::string sql_;
  std::uint64_t remaining_;
  std::uint64_t offset_;
  std::size_t chunk_;
  std::optional<std::int64_t> after_;
};
Result<nlohmann::json> delete_scan_session(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_session_aggregates(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_session_table_inventory(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_framework_breakdown(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_scan_findings_by_framework(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_multi_session_framework_breakdown(AppState& state, const nlohmann::json& args);

}  // namespace tarnwell::server::handlers
