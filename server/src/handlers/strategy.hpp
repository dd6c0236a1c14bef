#pragma once
// Scan strategies: a small record of scan settings per data source name
// (rows to read, batch size, offset, tables per batch) that the user
// interface keeps. Scans do not read them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sql.hpp"
#include "util/result.hpp"

namespace tarnwell::server {
class AppState;
}

namespace tarnwell::server::handlers {

struct ScanStrategy {
  std::int64_t id = 0;
  std::string db_source;
  std::int32_t row_limit = 0;
  std::int32_t rows_per_batch = 0;
  std::int32_t scan_offset = 0;
  std::int32_t tables_per_batch = 0;
  std::string last_updated;
};

// Reads the seven columns by position; a value that does not convert (NULL
// included) is an error.
Result<ScanStrategy> scan_strategy_from_row(const storage::Row& row);
// The strategy stored for `db_source`, nothing when there is none, or the
// store's error.
Result<std::optional<ScanStrategy>> load_scan_strategy(storage::Connection conn, std::string_view db_source);
nlohmann::json scan_strategy_to_json(const ScanStrategy& s);

Result<nlohmann::json> get_scan_strategies(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_scan_strategy(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> save_scan_strategy(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> delete_scan_strategy(AppState& state, const nlohmann::json& args);

}  // namespace tarnwell::server::handlers
