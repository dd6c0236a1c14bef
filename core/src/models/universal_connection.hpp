#pragma once
// The saved data-source record. The catalogue stores it whole as compact JSON
// text; replies carry it as a JSON value. Secret fields hold secret
// references ("__KEYSTORE_REF__:" + id) once stored; this record carries them
// as plain optional text and never resolves them itself.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/db_type.hpp"
#include "util/json_decode.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace tarnwell::models {

inline constexpr std::string_view kKeystoreRefPrefix = "__KEYSTORE_REF__:";

struct UniversalConnection {
  std::uint16_t config_version = 1;
  std::string id;
  std::string name;
  DbType db_type = DbType::PostgreSQL;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> database;
  std::optional<std::string> schema;
  std::optional<std::string> server_version_hint;
  AuthMethod auth_method = AuthMethod::UsernamePassword;
  std::optional<std::string> username;
  std::optional<std::string> password;  // secret
  std::optional<std::string> aws_access_key_id;
  std::optional<std::string> aws_secret_access_key;  // secret
  std::optional<std::string> aws_session_token;      // secret
  std::optional<std::string> aws_region;
  std::optional<std::string> gcp_service_account_key;  // secret
  std::optional<std::string> azure_tenant_id;
  std::optional<std::string> azure_client_id;
  std::optional<std::string> azure_client_secret;  // secret
  std::optional<std::string> kerberos_principal;
  std::optional<std::string> kerberos_keytab_path;
  std::optional<std::string> kerberos_realm;
  std::optional<std::string> client_cert_path;
  std::optional<std::string> client_key_path;
  std::optional<std::string> ca_cert_path;
  std::optional<std::string> api_key;    // secret
  std::optional<std::string> api_token;  // secret
  std::optional<std::string> token_url;
  std::optional<std::string> ldap_bind_dn;
  std::optional<std::string> ldap_bind_password;  // secret
  std::optional<std::string> ldap_base_dn;
  std::optional<std::string> ldap_server;
  std::optional<std::string> windows_domain;
  SslMode ssl_mode = SslMode::Prefer;
  std::uint64_t connect_timeout_secs = 10;
  std::map<std::string, std::string> connection_options;
  std::optional<std::string> warehouse;
  std::optional<std::string> role;
  std::optional<std::string> collection;
  std::optional<std::string> project_id;
  std::optional<std::string> country_code;
  std::optional<std::string> sector;
  std::vector<std::string> regulatory_boards;
  bool processes_cards = false;
  std::vector<std::string> data_residency;
  std::vector<std::string> tags;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const UniversalConnection&, const UniversalConnection&) = default;
};

inline constexpr std::size_t kUniversalConnectionFields = 49;

// The eight secret fields, in the order the catalogue walks them.
struct SecretFieldRef {
  std::string_view key;
  std::optional<std::string> UniversalConnection::*member;
};
inline constexpr SecretFieldRef kUniversalConnectionSecretFields[] = {
    {"password", &UniversalConnection::password},
    {"aws_secret_access_key", &UniversalConnection::aws_secret_access_key},
    {"aws_session_token", &UniversalConnection::aws_session_token},
    {"gcp_service_account_key", &UniversalConnection::gcp_service_account_key},
    {"azure_client_secret", &UniversalConnection::azure_client_secret},
    {"api_key", &UniversalConnection::api_key},
    {"api_token", &UniversalConnection::api_token},
    {"ldap_bind_password", &UniversalConnection::ldap_bind_password},
};

// A secret reference is any value that begins with the prefix (the prefix
// alone included); "__KEYSTORE_REF__" without the colon is a plain value.
inline bool is_secret_reference(std::string_view value) { return value.starts_with(kKeystoreRefPrefix); }

// Key to field position 1..49; 0 for a key the record does not know.
int universal_connection_field(std::string_view key);

// The record as a JSON value for replies (keys end up in byte order).
nlohmann::json serialize_universal_connection(const UniversalConnection& c);
// The stored form: compact text, keys in field order, omissions applied.
std::string write_universal_connection_json(const UniversalConnection& c);

// Reads the stored text form (or the array form). Errors are the strict
// reader's texts, e.g. "missing field `id`", "duplicate field `name`".
Result<UniversalConnection> deserialize_universal_connection(std::string_view text);
// Reads an already parsed value (a command argument).
Result<UniversalConnection> universal_connection_from_value(const nlohmann::json& value);
// Member reader for decoders of records that embed one.
util::JsonResult<UniversalConnection> read_universal_connection_json(const util::JsonValue& value,
                                                                     util::JsonDecodeContext& ctx);

// Field writers shared with the catalogue's handlers.
void write_connection_options_field(nlohmann::json& object,
                                    const std::map<std::string, std::string>& options);
void write_processes_cards_field(nlohmann::json& object, bool processes_cards);
void write_connect_timeout_field(nlohmann::json& object, std::uint64_t seconds);

// Current UTC time as RFC 3339 with "+00:00" and 0/3/6/9 fraction digits.
std::string default_timestamp_now();
std::string default_timestamp_now(const util::Clock& clock);

}  // namespace tarnwell::models
