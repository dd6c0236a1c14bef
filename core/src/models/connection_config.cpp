#include "models/connection_config.hpp"

#include "models/json_read.hpp"
#include "observability/log.hpp"
#include "util/json.hpp"

namespace tarnwell::models {
namespace {

constexpr std::string_view kLogTarget = "tarnwell_core::models::universal_connection";

using CC = ConnectionConfig;
using util::json_default;
using util::json_field;
using util::json_optional;

const util::JsonRecord<CC>& record() {
  static const util::JsonRecord<CC> r{
      "ConnectionConfig",
      {
          json_field("host", &CC::host),
          json_field("port", &CC::port),
          json_field("username", &CC::username),
          json_field("password", &CC::password).secret(),
          json_optional("database", &CC::database),
          json_field("db_source", &CC::db_source, db_type_json_enum()),
          json_default("connect_timeout", &CC::connect_timeout, std::uint64_t{10}).required_in_array(),
          json_optional("server_version_hint", &CC::server_version_hint),
          json_default("connection_options", &CC::connection_options).required_in_array(),
          json_optional("account", &CC::account),
          json_optional("warehouse", &CC::warehouse),
          json_optional("role", &CC::role),
          json_optional("schema", &CC::schema),
          json_optional("project_id", &CC::project_id),
          json_optional("service_account_key", &CC::service_account_key).secret(),
          json_optional("aws_access_key_id", &CC::aws_access_key_id),
          json_optional("aws_secret_access_key", &CC::aws_secret_access_key).secret(),
          json_optional("aws_region", &CC::aws_region),
          json_optional("bucket_name", &CC::bucket_name),
          json_optional("collection_name", &CC::collection_name),
          json_optional("api_key", &CC::api_key).secret(),
          json_default("use_ssl", &CC::use_ssl, true).required_in_array(),
          json_optional("ssl_cert_path", &CC::ssl_cert_path),
          json_default("verify_ssl", &CC::verify_ssl, true),
          json_default("ssl_mode_raw", &CC::ssl_mode_raw, [] { return default_ssl_mode(); })
              .alias("ssl_mode"),
      }};
  return r;
}

}  // namespace

Result<ConnectionConfig> deserialize_connection_config(const nlohmann::json& value) {
  return read_value_with(value, record());
}

util::JsonResult<ConnectionConfig> read_connection_config_json(const util::JsonValue& value,
                                                               util::JsonDecodeContext& ctx) {
  return record()(value, ctx);
}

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
