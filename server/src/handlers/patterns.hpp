#pragma once
// The pattern registry the user interface edits (list, save, delete, switch,
// re-seed), the dry run of one pattern on a sample, and the country and
// region switches folded into the registry's views. Scans never read these
// tables: they take their patterns from the detection engine.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sql.hpp"
#include "util/result.hpp"

namespace tarnwell::storage {
class Database;
}

namespace tarnwell::server {
class AppState;
}

namespace tarnwell::server::handlers {

// A text argument that counts: a JSON string, not blank after trimming,
// looked up under `first` and, only when that key is absent, under
// `second`. The text comes back untrimmed; nothing when it does not count.
std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view first,
                                    std::string_view second);

// text_arg, or "{first} required". A value of `first` that does not count
// is an error even when `second` holds a good one.
Result<std::string> country_code_arg(const nlohmann::json& args, std::string_view first,
                                     std::string_view second);

// A JSON boolean under `first`, else `second`; otherwise "{first} required".
Result<bool> flag_arg(const nlohmann::json& args, std::string_view first, std::string_view second);

// "id" as a JSON integer within the signed 64-bit range, else "id required".
Result<std::int64_t> id_arg(const nlohmann::json& args);

// Runs one listing statement and turns each row into JSON; its three stages
// fail with "prepare {name} failed: {}", "query {name} failed: {}" and
// "collect {name} failed: {}", never with a partial list. The rows are read
// under the store lock and converted after it is released, so a long reply
// does not keep the findings writer waiting.
using RowToJson = std::function<Result<nlohmann::json>(const storage::Row&)>;
Result<nlohmann::json> collect_rows(storage::Database& db, std::string_view name, std::string_view sql,
                                    const storage::Params& params, const RowToJson& convert);

Result<nlohmann::json> get_pattern_registry(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> save_pattern(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> delete_pattern(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> toggle_pattern(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> bulk_toggle_patterns(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> seed_default_patterns(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> test_pattern(AppState& state, const nlohmann::json& args);
// The dry run behind test_pattern; it touches no shared state.
Result<nlohmann::json> run_pattern_test(const nlohmann::json& args);

Result<nlohmann::json> get_countries_list(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_country_policy(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> update_country_policy(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_region_policy(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> update_region_policy(AppState& state, const nlohmann::json& args);

}  // namespace tarnwell::server::handlers
