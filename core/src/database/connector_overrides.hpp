#pragma once
// The operations every concrete connector implements; the others keep the
// interface's provided bodies.

#include "database/connector.hpp"

#define TW_CONNECTOR_OVERRIDES                                                                          \
  DbStatus connect(ConnectionConfig config) override;                                                   \
  DbResult<ConnectionTestResult> test_connection() override;                                            \
  DbStatus disconnect() override;                                                                       \
  bool is_connected() const override;                                                                   \
  DbResult<std::vector<std::string>> list_databases() override;                                         \
  DbResult<std::vector<TableInfo>> list_tables(const std::string& database) override;                   \
  DbResult<std::vector<ColumnInfo>> get_columns(const std::string& database, const std::string& table,  \
                                                const SchemaArg& schema = std::nullopt) override;       \
  DbResult<std::optional<Row>> sample_latest_row(const std::string& database, const std::string& table, \
                                                 const std::optional<std::string>& order_column,        \
                                                 const SchemaArg& schema = std::nullopt) override;      \
  DbResult<std::vector<Row>> fetch_rows(                                                                \
      const std::string& database, const std::string& table,                                            \
      const std::optional<std::vector<std::string>>& columns, std::optional<std::uint64_t> limit,       \
      std::optional<std::uint64_t> offset, const SchemaArg& schema = std::nullopt) override;            \
  DbResult<std::int64_t> get_row_count(const std::string& database, const std::string& table,           \
                                       const SchemaArg& schema = std::nullopt) override;                \
  DbResult<std::vector<Row>> execute_query(const std::string& sql) override;
