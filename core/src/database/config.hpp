#pragma once
// The connection settings and data-source kinds the connectors take. Until the
// shared records land these are declared here with the same names and field
// order; connectors and callers use them only as database::ConnectionConfig
// and database::DbType, so the switch is one alias.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tarnwell::database {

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

struct ConnectionConfig {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::optional<std::string> database;
  DbType db_source = DbType::PostgreSQL;
  std::uint64_t connect_timeout = 10;
  std::optional<std::string> server_version_hint;
  std::map<std::string, std::string> connection_options;
  std::optional<std::string> account;
  std::optional<std::string> warehouse;
  std::optional<std::string> role;
  std::optional<std::string> schema;
  std::optional<std::string> project_id;
  std::optional<std::string> service_account_key;
  std::optional<std::string> aws_access_key_id;
  std::optional<std::string> aws_secret_access_key;
  std::optional<std::string> aws_region;
  std::optional<std::string> bucket_name;
  std::optional<std::string> collection_name;
  std::optional<std::string> api_key;
  bool use_ssl = true;
  std::optional<std::string> ssl_cert_path;
  bool verify_ssl = true;
  std::string ssl_mode_raw = "prefer";
};

}  // namespace tarnwell::database
