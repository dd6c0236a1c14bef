#pragma once
// Host records: free-form host documents kept in the universal_connections
// table with their secrets in the secret store; browsing and testing the data
// source behind one, and the store-wide reset.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "models/connection_config.hpp"
#include "models/db_type.hpp"
#include "util/result.hpp"

namespace tarnwell::storage {
class Database;
}

namespace tarnwell::server {
class AppState;
}

namespace tarnwell::server::handlers {

// The link of the notice about connectors that are not in this release: the
// server's own front page, which is always served, never an outside address.
inline constexpr const char* kComingSoonLink = "/";

// "hostId", else "host_id", else "id"; a non-blank string, returned untrimmed.
Result<std::string> host_id_arg(const nlohmann::json& args);
// The kind a host document names (db_source, dbSource, db_type, dbType; the
// first present decides), PostgreSQL when none is usable.
models::DbType host_db_type(const nlohmann::json& host);
// server_name, serverName, name (the first present decides): its text, else
// "Database Host".
std::string host_display_name(const nlohmann::json& host);
std::uint16_t default_port(models::DbType kind);
// The stored document of a row; "host {} not found: {}", "parse host config failed: {}".
Result<nlohmann::json> load_host_config(storage::Database& db, const std::string& id);
// Validates, moves the secrets and upserts; the saved document.
Result<nlohmann::json> save_host(AppState& state, nlohmann::json host);
// The listing form of one stored document text.
nlohmann::json host_entry_json(const std::string& config_json);
// Connection settings of a stored host, its password resolved.
Result<models::ConnectionConfig> host_connection_config(const nlohmann::json& host);

Result<nlohmann::json> get_hosts(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> add_host(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> update_host(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> delete_host(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> bulk_add_hosts(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> bulk_delete_hosts(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> update_host_credentials(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_databases(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_tables(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_table_columns(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> refresh_host_stats(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> test_database_connection(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> reset_database(AppState& state, const nlohmann::json& args);

}  // namespace tarnwell::server::handlers
