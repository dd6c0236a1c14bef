#include "handlers/strategy.hpp"

#include "handlers/connection.hpp"
#include "handlers/patterns.hpp"
#include "models/json_read.hpp"
#include "state.hpp"
#include "storage/database.hpp"
#include "util/json_decode.hpp"
#include "util/unicode.hpp"

namespace tarnwell::server::handlers {
namespace {
using nlohmann::json;

constexpr std::string_view kSelect =
    "SELECT id, db_source, row_limit, rows_per_batch, scan_offset, tables_per_batch, last_updated\n"
    "FROM scan_settings\n";

struct ScanStrategyInput {
  std::string db_source;
  std::optional<std::int32_t> row_limit;
  std::optional<std::int32_t> rows_per_batch;
  std::optional<std::int32_t> scan_offset;
  std::optional<std::int32_t> tables_per_batch;
};

const util::JsonRecord<ScanStrategyInput>& strategy_input_record() {
  using S = ScanStrategyInput;
  static const util::JsonRecord<S> r{"ScanStrategyInput",
                                     {
                                         util::json_field("db_source", &S::db_source),
                                         util::json_optional("row_limit", &S::row_limit),
                                         util::json_optional("rows_per_batch", &S::rows_per_batch),
                                         util::json_optional("scan_offset", &S::scan_offset),
                                         util::json_optional("tables_per_batch", &S::tables_per_batch),
                                     },
                                     util::JsonArrayForm::refused};
  return r;
}

Result<std::string> db_source_arg(const json& args) {
  auto v = text_arg(args, "dbSource", "db_source");
  if (!v) return Err{std::string("dbSource required")};
  return std::move(*v);
}

}  // namespace

Result<ScanStrategy> scan_strategy_from_row(const storage::Row& row) {
  ScanStrategy s;
  s.id = TW_TRY(row.i64(0));
  s.db_source = TW_TRY(row.text(1));
  s.row_limit = TW_TRY(row.i32(2));
  s.rows_per_batch = TW_TRY(row.i32(3));
  s.scan_offset = TW_TRY(row.i32(4));
  s.tables_per_batch = TW_TRY(row.i32(5));
  s.last_updated = TW_TRY(row.text(6));
  return s;
}

Result<std::optional<ScanStrategy>> load_scan_strategy(storage::Connection conn, std::string_view db_source) {
  auto row = TW_TRY(conn.query_optional(std::string(kSelect) + "WHERE db_source = ?1", {db_source}));
  if (!row) return std::optional<ScanStrategy>();
  return std::optional<ScanStrategy>(TW_TRY(scan_strategy_from_row(*row)));
}

json scan_strategy_to_json(const ScanStrategy& s) {
  json out = json::object();
  out["id"] = s.id;
  out["db_source"] = s.db_source;
  out["row_limit"] = s.row_limit;
  out["rows_per_batch"] = s.rows_per_batch;
  out["scan_offset"] = s.scan_offset;
  out["tables_per_batch"] = s.tables_per_batch;
  out["last_updated"] = s.last_updated;
  return out;
}

Result<json> get_scan_strategies(AppState& state, const json&) {
  auto* db = TW_TRY(store_of(state));
  return collect_rows(*db, "get_scan_strategies", std::string(kSelect) + "ORDER BY last_updated DESC", {},
                      [](const storage::Row& row) -> Result<json> {
                        return scan_strategy_to_json(TW_TRY(scan_strategy_from_row(row)));
                      });
}

Result<json> get_scan_strategy(AppState& state, const json& args) {
  auto name = TW_TRY(db_source_arg(args));
  auto* db = TW_TRY(store_of(state));
  auto guard = db->read();
  auto s = load_scan_strategy(guard.conn(), name);
  if (!s) return Err{"query get_scan_strategy failed: " + s.error()};
  if (!*s) return json(nullptr);
  return scan_strategy_to_json(**s);
}

Result<json> save_scan_strategy(AppState& state, const json& args) {
  const json* given = nullptr;
  if (args.is_object())
    if (auto it = args.find("strategy"); it != args.end()) given = &*it;
  auto input = models::read_value_with(given ? *given : args, strategy_input_record());
  if (!input) return Err{"invalid scan strategy: " + input.error()};
  const auto& in = *input;
  if (util::is_blank(in.db_source)) return Err{std::string("db_source required")};

  auto* db = TW_TRY(store_of(state));
  auto guard = db->lock();
  auto n = guard->execute(
      "INSERT INTO scan_settings (db_source, row_limit, rows_per_batch, scan_offset, tables_per_batch)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5)\n"
      "ON CONFLICT(db_source) DO UPDATE SET\n"
      "row_limit = excluded.row_limit,\n"
      "rows_per_batch = excluded.rows_per_batch,\n"
      "scan_offset = excluded.scan_offset,\n"
      "tables_per_batch = excluded.tables_per_batch,\n"
      "last_updated = datetime('now')",
      {in.db_source, in.row_limit.value_or(1), in.rows_per_batch.value_or(100), in.scan_offset.value_or(0),
       in.tables_per_batch.value_or(1)});
  if (!n) return Err{"save scan strategy failed: " + n.error()};
  auto saved = load_scan_strategy(guard.conn(), in.db_source);
  if (!saved) return Err{"fetch saved scan strategy failed: " + saved.error()};
  if (!*saved) return Err{"fetch saved scan strategy failed: " + std::string(storage::kQueryReturnedNoRows)};
  return scan_strategy_to_json(**saved);
}

Result<json> delete_scan_strategy(AppState& state, const json& args) {
  auto name = TW_TRY(db_source_arg(args));
  auto* db = TW_TRY(store_of(state));
  auto guard = db->lock();
  if (auto n = guard->execute("DELETE FROM scan_settings WHERE db_source = ?1", {name}); !n)
    return Err{"delete scan strategy failed: " + n.error()};
  return json(nullptr);
}

}  // namespace tarnwell::server::handlers
