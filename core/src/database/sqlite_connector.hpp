#pragma once
// Reads a plain SQLite file (or a private in-memory database) through the
// linked SQL engine. The file is opened read-only and never created or
// converted: a scan must leave the scanned file exactly as it found it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "database/connector.hpp"

struct sqlite3;

namespace tarnwell::database {

// The key column answered for a table paged by its implicit row id. Rows of
// such pages carry the row id under this name; drop it before looking at the
// row's own columns.
inline constexpr const char* kSqliteRowidKey = "__tarnwell_rowid";

class SqliteConnector final : public DatabaseConnector {
 public:
  SqliteConnector();
  ~SqliteConnector() override;

  DbStatus connect(ConnectionConfig config) override;
  DbResult<ConnectionTestResult> test_connection() override;
  DbStatus disconnect() override;
  bool is_connected() const override;
  DbResult<std::vector<std::string>> list_databases() override;
  DbResult<std::vector<TableInfo>> list_tables(const std::string& database) override;
  DbResult<std::vector<ColumnInfo>> get_columns(const std::string& database, const std::string& table,
                                                const SchemaArg& schema = std::nullopt) override;
  DbResult<std::optional<Row>> sample_latest_row(const std::string& database, const std::string& table,
                                                 const std::optional<std::string>& order_column,
                                                 const SchemaArg& schema = std::nullopt) override;
  DbResult<std::vector<Row>> fetch_rows(const std::string& database, const std::string& table,
                                        const std::optional<std::vector<std::string>>& columns,
                                        std::optional<std::uint64_t> limit,
                                        std::optional<std::uint64_t> offset,
                                        const SchemaArg& schema = std::nullopt) override;
  DbResult<std::optional<std::string>> get_primary_key_columns(
      const std::string& database, const std::string& table, const SchemaArg& schema = std::nullopt) override;
  DbResult<std::vector<Row>> stream_rows_keyset(const std::string& database, const std::string& table,
                                                const std::string& key_column,
                                                const std::optional<nlohmann::json>& after,
                                                std::uint64_t limit,
                                                const SchemaArg& schema = std::nullopt) override;
  DbResult<std::int64_t> get_row_count(const std::string& database, const std::string& table,
                                       const SchemaArg& schema = std::nullopt) override;
  DbResult<std::vector<Row>> execute_query(const std::string& sql) override;

  struct Connection;

 private:
  std::optional<std::string> path_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace tarnwell::database
