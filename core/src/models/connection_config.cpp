#include "models/connection_config.hpp"

#include "observability/log.hpp"

namespace tarnwell::models {
namespace {

constexpr std::string_view kLogTarget = "tarnwell_core::models::universal_connection";

}  // namespace

std::string default_ssl_mode() { return "prefer"; }

Result<std::optional<std::string>> resolve_secret_field(const std::optional<std::string>& value,
                                                        std::string_view field, SecretResolver& resolver) {
  if (!value || value->empty()) return std::optional<std::string>{};
  if (!is_secret_reference(*value)) return value;
  auto resolved = resolver.resolve(*value);
  if (!resolved) {
    const std::string message =
        "Failed to resolve " + std::string(field) + " from keystore: " + std::move(resolved).error();
    observability::warn(kLogTarget, message);
    return Err{message};
  }
  return std::optional<std::string>(std::move(resolved).value());
}

Result<ConnectionConfig> to_connection_config(const UniversalConnection& record,
                                              const std::optional<std::string>& database,
                                              SecretResolver& resolver) {
  auto password = TW_TRY(resolve_secret_field(record.password, "password", resolver));
  auto service_account_key =
      TW_TRY(resolve_secret_field(record.gcp_service_account_key, "gcp_service_account_key", resolver));
  auto aws_secret =
      TW_TRY(resolve_secret_field(record.aws_secret_access_key, "aws_secret_access_key", resolver));
  auto api_key = TW_TRY(resolve_secret_field(record.api_key, "api_key", resolver));

  ConnectionConfig c;
  c.host = record.host;
  c.port = record.port;
  c.username = record.username.value_or("");
  c.password = password.value_or("");
  c.database = database ? database : record.database;
  c.db_source = record.db_type;
  c.connect_timeout = record.connect_timeout_secs;
  c.server_version_hint = record.server_version_hint;
  c.connection_options = record.connection_options;
  c.warehouse = record.warehouse;
  c.role = record.role;
  c.schema = record.schema;
  c.project_id = record.project_id;
  c.service_account_key = std::move(service_account_key);
  c.aws_access_key_id = record.aws_access_key_id;
  c.aws_secret_access_key = std::move(aws_secret);
  c.aws_region = record.aws_region;
  c.collection_name = record.collection;
  c.api_key = std::move(api_key);
  c.use_ssl = record.ssl_mode != SslMode::Disable;
  c.ssl_cert_path = record.ca_cert_path;
  c.verify_ssl = ssl_mode_verifies(record.ssl_mode);
  c.ssl_mode_raw = std::string(ssl_mode_text(record.ssl_mode));
  return c;
}

}  // namespace tarnwell::models
