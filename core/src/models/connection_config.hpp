#pragma once
// The settings a connector's connect operation takes: address, credentials
// (secrets in plain form) and options of one data source. Memory only: it is
// never written out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "models/db_type.hpp"
#include "models/duration.hpp"
#include "models/universal_connection.hpp"
#include "util/json_decode.hpp"
#include "util/result.hpp"

namespace tarnwell::models {

struct ConnectionConfig {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;  // secret, resolved
  std::optional<std::string> database;
  DbType db_source = DbType::PostgreSQL;
  std::uint64_t connect_timeout = 10;  // seconds
  std::optional<std::string> server_version_hint;
  std::map<std::string, std::string> connection_options;
  std::optional<std::string> account;
  std::optional<std::string> warehouse;
  std::optional<std::string> role;
  std::optional<std::string> schema;
  std::optional<std::string> project_id;
  std::optional<std::string> service_account_key;  // secret, resolved
  std::optional<std::string> aws_access_key_id;
  std::optional<std::string> aws_secret_access_key;  // secret, resolved
  std::optional<std::string> aws_region;
  std::optional<std::string> bucket_name;
  std::optional<std::string> collection_name;
  std::optional<std::string> api_key;  // secret, resolved
  bool use_ssl = true;
  std::optional<std::string> ssl_cert_path;
  bool verify_ssl = true;
  std::string ssl_mode_raw = "prefer";  // interpreted by connectors

  // connect_timeout as a clock duration, clamped.
  std::chrono::seconds connect_timeout_duration() const { return clamped_seconds(connect_timeout); }

  friend bool operator==(const ConnectionConfig&, const ConnectionConfig&) = default;
};

inline constexpr std::size_t kConnectionConfigFields = 25;

// The default of ssl_mode_raw: "prefer".
std::string default_ssl_mode();

// Reads the JSON form the connection-test commands take. The key "ssl_mode"
// is accepted as another name of "ssl_mode_raw". Errors are the strict
// reader's texts; callers wrap them as "invalid connection config: {}".
Result<ConnectionConfig> deserialize_connection_config(const nlohmann::json& value);
// Member reader for decoders of records that embed one.
util::JsonResult<ConnectionConfig> read_connection_config_json(const util::JsonValue& value,
                                                               util::JsonDecodeContext& ctx);

// Turns one stored secret-field value into the secret. Implemented by the
// secret store; must not log the secret.
class SecretResolver {
 public:
  virtual ~SecretResolver() = default;
  // `value` carries the reference prefix. Gives the secret's text, or a
  // printable error text that holds no secret.
  virtual Result<std::string> resolve(std::string_view value) = 0;
};

// Adapts a callable to SecretResolver.
class FunctionSecretResolver final : public SecretResolver {
 public:
  explicit FunctionSecretResolver(std::function<Result<std::string>(std::string_view)> fn)
      : fn_(std::move(fn)) {}
  Result<std::string> resolve(std::string_view value) override { return fn_(value); }

 private:
  std::function<Result<std::string>(std::string_view)> fn_;
};

// One secret field: absent or empty gives none; a secret reference goes to
// the resolver; any other value is a plain secret, taken unchanged. A
// reference that cannot be resolved logs a WARN and fails with
// "Failed to resolve {field} from keystore: {error}": the reference text is
// never handed on as a credential.
Result<std::optional<std::string>> resolve_secret_field(const std::optional<std::string>& value,
                                                        std::string_view field, SecretResolver& resolver);

// Builds the settings from a stored record; `database`, when given, replaces
// the record's own (an empty name included). Fails only when a secret
// reference cannot be resolved.
Result<ConnectionConfig> to_connection_config(const UniversalConnection& record,
                                              const std::optional<std::string>& database,
                                              SecretResolver& resolver);

}  // namespace tarnwell::models
