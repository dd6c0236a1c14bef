#include "database/connector.hpp"

#include "database/bigquery.hpp"
#include "database/mongodb.hpp"
#include "database/oracle.hpp"
#include "database/qdrant.hpp"
#include "database/resilient.hpp"
#include "database/snowflake.hpp"
#include "database/sql_connectors.hpp"
#include "database/sqlite_connector.hpp"

namespace tarnwell::database {

DbResult<DatabaseSchema> DatabaseConnector::discover_schema(const std::string& database) {
  auto tables = list_tables(database);
  if (!tables) return Err{std::move(tables).error()};
  DatabaseSchema out;
  out.database = database;
  for (const auto& t : *tables) {
    auto cols = get_columns(database, t.name, t.schema);
    if (!cols) return Err{std::move(cols).error()};
    out.columns[t.name] = std::move(cols).value();
  }
  out.tables = std::move(tables).value();
  return out;
}

DbResult<std::optional<std::string>> DatabaseConnector::get_primary_key_columns(const std::string&,
                                                                                const std::string&,
                                                                                const SchemaArg&) {
  return std::optional<std::string>{};
}

DbResult<std::vector<Row>> DatabaseConnector::stream_rows_keyset(const std::string&, const std::string&,
                                                                 const std::string&,
                                                                 const std::optional<nlohmann::json>&,
                                                                 std::uint64_t, const SchemaArg&) {
  return Err{DatabaseError::unsupported(kKeysetNotImplemented)};
}

DatabaseError unsupported_keyset_value(const nlohmann::json& after) {
  return DatabaseError::unsupported("Unsupported PK value shape for keyset pagination: " +
                                    after.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

DbResult<std::unique_ptr<DatabaseConnector>> wrap(std::unique_ptr<DatabaseConnector> inner) {
  return std::unique_ptr<DatabaseConnector>(std::make_unique<ResilientConnector>(std::move(inner)));
}

DbResult<std::unique_ptr<DatabaseConnector>> refuse(const char* message) {
  return Err{DatabaseError::unsupported(message)};
}

}  // namespace

DbResult<std::unique_ptr<DatabaseConnector>> create_connector(DbType kind) {
  switch (kind) {
    case DbType::PostgreSQL:
      return wrap(std::make_unique<PostgresConnector>());
    case DbType::MySQL:
      return wrap(std::make_unique<MySqlConnector>());
    case DbType::SQLite:
      return wrap(std::make_unique<SqliteConnector>());
    case DbType::Redshift:
      return wrap(std::make_unique<RedshiftConnector>());
    case DbType::MSSQL:
      return refuse("SQL Server support not enabled. Rebuild the server with SQL Server support to use it.");
    case DbType::Cassandra:
      return refuse("Cassandra support coming soon. It is planned on the DataStax C/C++ driver.");
    case DbType::DynamoDB:
      return refuse("DynamoDB support coming soon. It is planned on the AWS SDK for C++.");
    case DbType::Milvus:
      return refuse("Milvus support coming soon.");
    case DbType::Pinecone:
      return refuse("Pinecone support coming soon.");
    case DbType::S3:
      return refuse("S3 support coming soon. It is planned on the AWS SDK for C++.");
    case DbType::GCS:
      return refuse("GCS support coming soon. It is planned on the Google Cloud C++ client libraries.");
    case DbType::AzureBlob:
      return refuse("Azure Blob support coming soon. It is planned on the Azure SDK for C++.");
    case DbType::Oracle:
      return wrap(std::make_unique<OracleConnector>());
    case DbType::Snowflake:
      return wrap(std::make_unique<SnowflakeConnector>());
    case DbType::BigQuery:
      return wrap(std::make_unique<BigQueryConnector>());
    case DbType::MongoDB:
      return wrap(std::make_unique<MongoDbConnector>());
    case DbType::Qdrant:
      return wrap(std::make_unique<QdrantConnector>());
  }
  return refuse("unknown data-source kind");
}

}  // namespace tarnwell::database
