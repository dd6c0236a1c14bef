#pragma once
// The data-source enumerations: the kind of a source (DbType), how it
// authenticates (AuthMethod) and its transport-security mode (SslMode), each
// with its fixed variant order and stored names.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_decode.hpp"
#include "util/result.hpp"

namespace tarnwell::models {

// Order is part of the contract: callers test kinds by position ranges.
enum class DbType : std::uint8_t {
  PostgreSQL,
  MySQL,
  MSSQL,
  Oracle,
  SQLite,
  Snowflake,
  BigQuery,
  Redshift,
  MongoDB,
  Cassandra,
  DynamoDB,
  Qdrant,
  Milvus,
  Pinecone,
  S3,
  GCS,
  AzureBlob,
};
inline constexpr std::size_t kDbTypeCount = 17;

// The JSON key ("postgresql", ... "azureblob"), the only form written.
std::string_view db_type_key(DbType t);
// The variant name ("PostgreSQL", "MSSQL", "AzureBlob"), also accepted on reading.
std::string_view db_type_variant_name(DbType t);
// Appends the key as a JSON string, quotes included.
void db_type_as_str(DbType t, std::string& out);
// Display name ("SQL Server", "Amazon S3"): the kind's text in messages.
std::string_view db_type_display_name(DbType t);
// Loose parse of free text: full Unicode lower-casing, no trimming, exact
// match against the aliases. No kind when nothing matches.
std::optional<DbType> parse_db_type(std::string_view text);
// A JSON string holding the variant name or the key (case-sensitive), or the
// one-member object form {"name": null}.
Result<DbType> read_db_type(const nlohmann::json& value);
const util::JsonEnum<DbType>& db_type_json_enum();

enum class AuthMethod : std::uint8_t {
  UsernamePassword,
  Iam,
  Kerberos,
  Certificate,
  ApiKey,
  Token,
  WindowsAuth,
  Ldap,
};
inline constexpr std::size_t kAuthMethodCount = 8;

// "username_password", "i_a_m", ... "l_d_a_p".
std::string_view auth_method_name(AuthMethod m);
// Appends the stored name as a JSON string, quotes included.
void auth_method_as_str(AuthMethod m, std::string& out);
void write_auth_method_field(nlohmann::json& object, AuthMethod m);
void write_auth_method_field(nlohmann::ordered_json& object, AuthMethod m);
Result<AuthMethod> read_auth_method(const nlohmann::json& value);
const util::JsonEnum<AuthMethod>& auth_method_json_enum();

enum class SslMode : std::uint8_t { Disable, Prefer, Require, VerifyCa, VerifyFull };
inline constexpr std::size_t kSslModeCount = 5;

// The JSON name: "disable", "prefer", "require", "verify_c_a", "verify_full".
std::string_view ssl_mode_json_name(SslMode m);
// The text form for connection strings and columns: "verify-ca", "verify-full", ...
std::string_view ssl_mode_text(SslMode m);
// Appends the text form.
void ssl_mode_url_value(SslMode m, std::string& out);
void write_ssl_mode_field(nlohmann::json& object, SslMode m);
void write_ssl_mode_field(nlohmann::ordered_json& object, SslMode m);
Result<SslMode> read_ssl_mode(const nlohmann::json& value);
const util::JsonEnum<SslMode>& ssl_mode_json_enum();

// Modes from VerifyCa on check the peer's certificate.
inline bool ssl_mode_verifies(SslMode m) { return m >= SslMode::VerifyCa; }

}  // namespace tarnwell::models
