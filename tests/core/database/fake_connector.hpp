#pragma once
// A connector whose every answer is scripted, for the wrapper's tests.

#include <deque>
#include <string>

#include "database/connector.hpp"

namespace tarnwell::database::testing {

class ScriptedConnector : public DatabaseConnector {
 public:
  // Answers of guarded operations, consumed in order; empty means success.
  std::deque<std::optional<DatabaseError>> script;
  int calls = 0;
  int connect_calls = 0;
  std::vector<std::string> column_calls;
  std::vector<TableInfo> tables;
  std::optional<DatabaseError> connect_error;

  std::optional<DatabaseError> next() {
    ++calls;
    if (script.empty()) return std::nullopt;
    auto e = script.front();
    script.pop_front();
    return e;
  }

  DbStatus connect(ConnectionConfig) override {
    ++connect_calls;
    if (connect_error) return Err{*connect_error};
    return {};
  }
  DbResult<ConnectionTestResult> test_connection() override {
    if (auto e = next()) return Err{*e};
    return ConnectionTestResult{true, "ok", std::nullopt};
  }
  DbStatus disconnect() override { return {}; }
  bool is_connected() const override { return true; }
  DbResult<std::vector<std::string>> list_databases() override {
    if (auto e = next()) return Err{*e};
    return std::vector<std::string>{"db"};
  }
  DbResult<std::vector<TableInfo>> list_tables(const std::string&) override {
    if (auto e = next()) return Err{*e};
    return tables;
  }
  DbResult<std::vector<ColumnInfo>> get_columns(const std::string&, const std::string& table,
                                                const SchemaArg&) override {
    column_calls.push_back(table);
    if (auto e = next()) return Err{*e};
    return std::vector<ColumnInfo>{{table + "_id", "int", false, true}};
  }
  DbResult<std::optional<Row>> sample_latest_row(const std::string&, const std::string&,
                                                 const std::optional<std::string>&,
                                                 const SchemaArg&) override {
    if (auto e = next()) return Err{*e};
    return std::optional<Row>{};
  }
  DbResult<std::vector<Row>> fetch_rows(const std::string&, const std::string&,
                                        const std::optional<std::vector<std::string>>&,
                                        std::optional<std::uint64_t>, std::optional<std::uint64_t>,
                                        const SchemaArg&) override {
    if (auto e = next()) return Err{*e};
    return std::vector<Row>{Row{{"a", 1}}};
  }
  DbResult<std::int64_t> get_row_count(const std::string&, const std::string&, const SchemaArg&) override {
    if (auto e = next()) return Err{*e};
    return std::int64_t{42};
  }
  DbResult<std::vector<Row>> execute_query(const std::string&) override {
    if (auto e = next()) return Err{*e};
    return std::vector<Row>{};
  }
};

}  // namespace tarnwell::database::testing
