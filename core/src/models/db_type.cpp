#include "models/db_type.hpp"

#include <utility>
#include <vector>

#include "models/json_read.hpp"
#include "util/unicode.hpp"

namespace tarnwell::models {
namespace {

struct DbTypeNames {
  std::string_view variant;
  std::string_view key;
  std::string_view display;
};

constexpr std::array<DbTypeNames, kDbTypeCount> kDbTypes{{
    {"PostgreSQL", "postgresql", "PostgreSQL"},
    {"MySQL", "mysql", "MySQL"},
    {"MSSQL", "mssql", "SQL Server"},
    {"Oracle", "oracle", "Oracle"},
    {"SQLite", "sqlite", "SQLite"},
    {"Snowflake", "snowflake", "Snowflake"},
    {"BigQuery", "bigquery", "BigQuery"},
    {"Redshift", "redshift", "Redshift"},
    {"MongoDB", "mongodb", "MongoDB"},
    {"Cassandra", "cassandra", "Cassandra"},
    {"DynamoDB", "dynamodb", "DynamoDB"},
    {"Qdrant", "qdrant", "Qdrant"},
    {"Milvus", "milvus", "Milvus"},
    {"Pinecone", "pinecone", "Pinecone"},
    {"S3", "s3", "Amazon S3"},
    {"GCS", "gcs", "Google Cloud Storage"},
    {"AzureBlob", "azureblob", "Azure Blob Storage"},
}};

struct Alias {
  std::string_view text;
  DbType type;
};

constexpr std::array<Alias, 35> kAliases{{
    {"pg", DbType::PostgreSQL},
    {"postgres", DbType::PostgreSQL},
    {"postgresql", DbType::PostgreSQL},
    {"mysql", DbType::MySQL},
    {"mariadb", DbType::MySQL},
    {"mssql", DbType::MSSQL},
    {"sqlserver", DbType::MSSQL},
    {"sql-server", DbType::MSSQL},
    {"ora", DbType::Oracle},
    {"oracle", DbType::Oracle},
    {"sqlite", DbType::SQLite},
    {"sf", DbType::Snowflake},
    {"snowflake", DbType::Snowflake},
    {"bq", DbType::BigQuery},
    {"gbq", DbType::BigQuery},
    {"bigquery", DbType::BigQuery},
    {"rs", DbType::Redshift},
    {"redshift", DbType::Redshift},
    {"mongo", DbType::MongoDB},
    {"mongodb", DbType::MongoDB},
    {"cassandra", DbType::Cassandra},
    {"scylla", DbType::Cassandra},
    {"scylladb", DbType::Cassandra},
    {"dynamo", DbType::DynamoDB},
    {"dynamodb", DbType::DynamoDB},
    {"qdrant", DbType::Qdrant},
    {"milvus", DbType::Milvus},
    {"pinecone", DbType::Pinecone},
    {"s3", DbType::S3},
    {"aws-s3", DbType::S3},
    {"gcs", DbType::GCS},
    {"google-cloud-storage", DbType::GCS},
    {"azureblob", DbType::AzureBlob},
    {"azure-blob", DbType::AzureBlob},
    {"azure-storage", DbType::AzureBlob},
}};

constexpr std::array<std::string_view, kAuthMethodCount> kAuthMethods{
    "username_password", "i_a_m", "kerberos", "certificate", "a_p_i_key", "token", "windows_auth", "l_d_a_p",
};

struct SslNames {
  std::string_view json;
  std::string_view text;
};

constexpr std::array<SslNames, kSslModeCount> kSslModes{{
    {"disable", "disable"},
    {"prefer", "prefer"},
    {"require", "require"},
    {"verify_c_a", "verify-ca"},
    {"verify_full", "verify-full"},
}};

}  // namespace

std::string_view db_type_key(DbType t) { return kDbTypes[static_cast<std::size_t>(t)].key; }
std::string_view db_type_variant_name(DbType t) { return kDbTypes[static_cast<std::size_t>(t)].variant; }
std::string_view db_type_display_name(DbType t) { return kDbTypes[static_cast<std::size_t>(t)].display; }

void db_type_as_str(DbType t, std::string& out) { util::append_json_string(out, db_type_key(t)); }

std::optional<DbType> parse_db_type(std::string_view text) {
  const std::string lowered = util::unicode_lower(text);
  for (const auto& alias : kAliases) {
    if (alias.text == lowered) return alias.type;
  }
  return std::nullopt;
}

const util::JsonEnum<DbType>& db_type_json_enum() {
  // Variant name then key, per variant, in variant order.
  static const util::JsonEnum<DbType> e = [] {
    std::vector<std::pair<std::string_view, DbType>> names;
    for (std::size_t i = 0; i < kDbTypes.size(); ++i) {
      names.emplace_back(kDbTypes[i].variant, static_cast<DbType>(i));
      names.emplace_back(kDbTypes[i].key, static_cast<DbType>(i));
    }
    return util::JsonEnum<DbType>(std::move(names));
  }();
  return e;
}

Result<DbType> read_db_type(const nlohmann::json& value) {
  return read_value_with(value, db_type_json_enum());
}

std::string_view auth_method_name(AuthMethod m) { return kAuthMethods[static_cast<std::size_t>(m)]; }

void auth_method_as_str(AuthMethod m, std::string& out) {
  util::append_json_string(out, auth_method_name(m));
}

void write_auth_method_field(nlohmann::json& object, AuthMethod m) {
  object["auth_method"] = std::string(auth_method_name(m));
}
void write_auth_method_field(nlohmann::ordered_json& object, AuthMethod m) {
  object["auth_method"] = std::string(auth_method_name(m));
}

const util::JsonEnum<AuthMethod>& auth_method_json_enum() {
  static const util::JsonEnum<AuthMethod> e = [] {
    std::vector<std::pair<std::string_view, AuthMethod>> names;
    for (std::size_t i = 0; i < kAuthMethods.size(); ++i)
      names.emplace_back(kAuthMethods[i], static_cast<AuthMethod>(i));
    return util::JsonEnum<AuthMethod>(std::move(names));
  }();
  return e;
}

Result<AuthMethod> read_auth_method(const nlohmann::json& value) {
  return read_value_with(value, auth_method_json_enum());
}

std::string_view ssl_mode_json_name(SslMode m) { return kSslModes[static_cast<std::size_t>(m)].json; }
std::string_view ssl_mode_text(SslMode m) { return kSslModes[static_cast<std::size_t>(m)].text; }

void ssl_mode_url_value(SslMode m, std::string& out) { out += ssl_mode_text(m); }

void write_ssl_mode_field(nlohmann::json& object, SslMode m) {
  object["ssl_mode"] = std::string(ssl_mode_json_name(m));
}
void write_ssl_mode_field(nlohmann::ordered_json& object, SslMode m) {
  object["ssl_mode"] = std::string(ssl_mode_json_name(m));
}

const util::JsonEnum<SslMode>& ssl_mode_json_enum() {
  static const util::JsonEnum<SslMode> e = [] {
    std::vector<std::pair<std::string_view, SslMode>> names;
    for (std::size_t i = 0; i < kSslModes.size(); ++i)
      names.emplace_back(kSslModes[i].json, static_cast<SslMode>(i));
    return util::JsonEnum<SslMode>(std::move(names));
  }();
  return e;
}

Result<SslMode> read_ssl_mode(const nlohmann::json& value) {
  return read_value_with(value, ssl_mode_json_enum());
}

}  // namespace tarnwell::models
