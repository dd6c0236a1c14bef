#pragma once
// Oracle databases through the REST-enabled SQL endpoint of Oracle REST Data
// Services: every operation is one SQL text POSTed with HTTP Basic
// authentication, and the answer's items are the rows. The databases of a
// source are its user schemas.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/web_api.hpp"

namespace tarnwell::database {

// The answer of the SQL endpoint; only the items are used.
struct OrdsLink {
  std::optional<std::string> rel;
  std::optional<std::string> href;
};
struct OrdsResponse {
  std::optional<std::vector<Row>> items;
  std::optional<bool> has_more;
  std::optional<std::int32_t> limit;
  std::optional<std::int32_t> offset;
  std::optional<std::int32_t> count;
  std::optional<std::vector<OrdsLink>> links;
};
// Reads the answer body: exactly one JSON value forming the record; the
// reader's error text otherwise.
Result<OrdsResponse> parse_ords_response(std::string_view body);

class OracleConnector final : public DatabaseConnector {
 public:
  OracleConnector() = default;
  TW_CONNECTOR_OVERRIDES

  // Runs one SQL text and returns the rows of the answer.
  DbResult<std::vector<Row>> ords_execute_sql(const std::string& sql) const;

  struct Settings {
    std::string base_address;
    std::string path_segment;
    std::string username;
    std::string password;
  };
  // The settings connect derives from `config`.
  static Settings derive_settings(const ConnectionConfig& config);

 private:
  std::optional<Settings> settings_;
  std::shared_ptr<HttpClient> client_;
};

}  // namespace tarnwell::database
