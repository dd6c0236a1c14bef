#pragma once
// The one interface to every data source, and the factory that builds its
// implementations. Callers obtain connectors only from create_connector, which
// always hands out a ResilientConnector around the concrete connector.
//
// Calling order: create_connector, connect, then any other operation any
// number of times, optionally disconnect, then destroy. connect and disconnect
// need exclusive use; all other operations may run concurrently from several
// threads. Operations block the calling thread: run them on a blocking pool.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/config.hpp"
#include "database/error.hpp"
#include "util/result.hpp"

namespace tarnwell::database {

template <class T>
using DbResult = Result<T, DatabaseError>;
using DbStatus = Result<void, DatabaseError>;

// Column name to value. Keeps no column order; a later duplicate name wins.
using Row = nlohmann::json::object_t;

struct DatabaseSchema {
  std::string database;
  std::vector<TableInfo> tables;
  std::map<std::string, std::vector<ColumnInfo>> columns;
};

// The schema argument that table operations take last is the `schema` of the
// TableInfo that list_tables gave; connectors without schemas ignore it.
using SchemaArg = std::optional<std::string>;

class DatabaseConnector {
 public:
  virtual ~DatabaseConnector() = default;
  DatabaseConnector() = default;
  DatabaseConnector(const DatabaseConnector&) = delete;
  DatabaseConnector& operator=(const DatabaseConnector&) = delete;

  // Replaces whatever the connector held by a connection made from `config`;
  // on failure the connector keeps what it held.
  virtual DbStatus connect(ConnectionConfig config) = 0;
  virtual DbResult<ConnectionTestResult> test_connection() = 0;
  // Closes everything the connector holds; back to the built state.
  virtual DbStatus disconnect() = 0;
  // From the connector's own state; never waits.
  virtual bool is_connected() const = 0;
  virtual DbResult<std::vector<std::string>> list_databases() = 0;
  virtual DbResult<std::vector<TableInfo>> list_tables(const std::string& database) = 0;
  virtual DbResult<std::vector<ColumnInfo>> get_columns(const std::string& database, const std::string& table,
                                                        const SchemaArg& schema = std::nullopt) = 0;
  // Provided body: list_tables, then get_columns for each table in list order.
  virtual DbResult<DatabaseSchema> discover_schema(const std::string& database);
  // Absent when the table has no rows.
  virtual DbResult<std::optional<Row>> sample_latest_row(const std::string& database,
                                                         const std::string& table,
                                                         const std::optional<std::string>& order_column,
                                                         const SchemaArg& schema = std::nullopt) = 0;
  virtual DbResult<std::vector<Row>> fetch_rows(const std::string& database, const std::string& table,
                                                const std::optional<std::vector<std::string>>& columns,
                                                std::optional<std::uint64_t> limit,
                                                std::optional<std::uint64_t> offset,
                                                const SchemaArg& schema = std::nullopt) = 0;
  // The one key column by which the table can be paged. Provided body: none.
  virtual DbResult<std::optional<std::string>> get_primary_key_columns(
      const std::string& database, const std::string& table, const SchemaArg& schema = std::nullopt);
  // Rows whose key is greater than `after` (all when absent or null), in
  // ascending key order, at most `limit`. The next cursor is the key value of
  // the last row returned. Provided body: refused.
  virtual DbResult<std::vector<Row>> stream_rows_keyset(const std::string& database, const std::string& table,
                                                        const std::string& key_column,
                                                        const std::optional<nlohmann::json>& after,
                                                        std::uint64_t limit,
                                                        const SchemaArg& schema = std::nullopt);
  virtual DbResult<std::int64_t> get_row_count(const std::string& database, const std::string& table,
                                               const SchemaArg& schema = std::nullopt) = 0;
  virtual DbResult<std::vector<Row>> execute_query(const std::string& sql) = 0;
};

inline constexpr const char* kKeysetNotImplemented = "stream_rows_keyset not implemented for this connector";

// Builds the unconnected connector for `kind`, wrapped in a ResilientConnector
// with its own circuit breaker. No I/O; kinds without a connector are refused
// with UnsupportedDatabase.
DbResult<std::unique_ptr<DatabaseConnector>> create_connector(DbType kind);

// Keyset cursor values are integers, floats or strings; anything else is refused.
DatabaseError unsupported_keyset_value(const nlohmann::json& after);

}  // namespace tarnwell::database
