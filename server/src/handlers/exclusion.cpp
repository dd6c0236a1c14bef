#include "handlers/exclusion.hpp"

#include <string>
#include <string_view>

#include "handlers/connection.hpp"
#include "handlers/patterns.hpp"
#include "models/command.hpp"
#include "state.hpp"
#include "storage/database.hpp"

namespace tarnwell::server::handlers {
namespace {
using nlohmann::json;

constexpr std::string_view kSelect =
    "SELECT id, db_name, table_name, db_source, created_at\n"
    "FROM config_db_exclusions\n";

}  // namespace

Result<json> exclusion_row_to_json(const storage::Row& row) {
  json out = json::object();
  out["id"] = TW_TRY(row.i64(0));
  out["db_name"] = TW_TRY(row.text(1));
  auto table = TW_TRY(row.opt_text(2));
  out["table_name"] = table ? json(*table) : json(nullptr);
  out["db_source"] = TW_TRY(row.text(3));
  out["created_at"] = TW_TRY(row.text(4));
  return out;
}

Result<json> get_exclusions(AppState& state, const json& args) {
  auto filter = text_arg(args, "dbSource", "db_source");
  auto* db = TW_TRY(store_of(state));
  if (filter)
    return collect_rows(*db, "get_exclusions",
                        std::string(kSelect) + "WHERE db_source = ?1\nORDER BY created_at DESC", {*filter},
                        exclusion_row_to_json);
  return collect_rows(*db, "get_exclusions", std::string(kSelect) + "ORDER BY created_at DESC", {},
                      exclusion_row_to_json);
}

Result<json> add_exclusion(AppState& state, const json& args) {
  auto db_name = text_arg(args, "dbName", "db_name");
  if (!db_name) return Err{std::string("dbName required")};
  auto table = text_arg(args, "tableName", "table_name");
  auto source = text_arg(args, "dbSource", "db_source");
  if (!source) return Err{std::string("dbSource required")};
  auto* db = TW_TRY(store_of(state));
  auto guard = db->lock();
  auto n =
      guard->execute("INSERT INTO config_db_exclusions (db_name, table_name, db_source)\nVALUES (?1, ?2, ?3)",
                     {*db_name, table, *source});
  if (!n) return Err{"insert exclusion failed: " + n.error()};
  return models::mutation_result_to_json(static_cast<std::uint64_t>(*n));
}

Result<json> delete_exclusion(AppState& state, const json& args) {
  auto id = TW_TRY(id_arg(args));
  auto* db = TW_TRY(store_of(state));
  auto guard = db->lock();
  auto n = guard->execute("DELETE FROM config_db_exclusions WHERE id = ?1", {id});
  if (!n) return Err{"delete exclusion failed: " + n.error()};
  return models::mutation_result_to_json(static_cast<std::uint64_t>(*n));
}

Result<json> get_exclusion_sources(AppState& state, const json&) {
  auto* db = TW_TRY(store_of(state));
  return collect_rows(*db, "get_exclusion_sources",
                      "SELECT DISTINCT db_source FROM config_db_exclusions ORDER BY db_source", {},
                      [](const storage::Row& row) -> Result<json> { return json(TW_TRY(row.text(0))); });
}

}  // namespace tarnwell::server::handlers
