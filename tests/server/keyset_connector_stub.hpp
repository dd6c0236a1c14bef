#pragma once
// A connector over fixed tables read by keyset pages on an "id" key: the
// operations a scan does not lean on answer empty, and a test supplies the
// databases, tables, pages and row counts.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/connector.hpp"

namespace tarnwell::server::testing {

struct KeysetConnectorStub : database::DatabaseConnector {
  database::DbStatus connect(models::ConnectionConfig) override { return {}; }
  database::DbResult<models::ConnectionTestResult> test_connection() override {
    return models::ConnectionTestResult{};
  }
  database::DbStatus disconnect() override { return {}; }
  bool is_connected() const override { return true; }
  database::DbResult<std::vector<models::ColumnInfo>> get_columns(const std::string&, const std::string&,
                                                                  const database::SchemaArg&) override {
    return std::vector<models::ColumnInfo>{};
  }
  database::DbResult<std::optional<database::Row>> sample_latest_row(const std::string&, const std::string&,
                                                                     const std::optional<std::string>&,
                                                                     const database::SchemaArg&) override {
    return std::optional<database::Row>{};
  }
  database::DbResult<std::vector<database::Row>> fetch_rows(const std::string&, const std::string&,
                                                            const std::optional<std::vector<std::string>>&,
                                                            std::optional<std::uint64_t>,
                                                            std::optional<std::uint64_t>,
                                                            const database::SchemaArg&) override {
    return std::vector<database::Row>{};
  }
  database::DbResult<std::optional<std::string>> get_primary_key_columns(
      const std::string&, const std::string&, const database::SchemaArg&) override {
    return std::optional<std::string>("id");
  }
  database::DbResult<std::vector<database::Row>> execute_query(const std::string&) override {
    return std::vector<database::Row>{};
  }
};

}  // namespace tarnwell::server::testing
