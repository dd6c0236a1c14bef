#pragma once
// Database exclusions: databases, or single tables in them, of a data source
// that the user interface marks as excluded. Scans do not read them.

#include <nlohmann/json.hpp>

#include "storage/sql.hpp"
#include "util/result.hpp"

namespace tarnwell::server {
class AppState;
}

namespace tarnwell::server::handlers {

// One row read by position (id, db_name, table_name, db_source, created_at);
// a NULL anywhere but table_name is an error.
Result<nlohmann::json> exclusion_row_to_json(const storage::Row& row);

Result<nlohmann::json> get_exclusions(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> add_exclusion(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> delete_exclusion(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_exclusion_sources(AppState& state, const nlohmann::json& args);

}  // namespace tarnwell::server::handlers
