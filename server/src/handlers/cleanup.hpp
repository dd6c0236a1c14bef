#pragma once
// Retention settings of the masking tables and their on-demand clean-ups:
// expired vault entries, expired audit rows, and a purge of the whole vault
// behind a typed confirmation. Nothing runs these on a timer.

#include <cstdint>
#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tarnwell::server {
class AppState;
}

namespace tarnwell::server::handlers {

// The text a client sends to confirm a purge of the whole vault.
inline constexpr const char* kPurgeVaultConfirmation = "PURGE ALL VAULT ENTRIES";

struct RetentionConfig {
  std::uint32_t vault_entry_ttl_days = 90;
  std::uint32_t audit_log_ttl_days = 180;
  bool auto_cleanup_enabled = true;
  std::uint32_t max_vault_entries = 100000;
};

Result<nlohmann::json> get_retention_config(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> update_retention_config(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> cleanup_expired_vault_entries(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> cleanup_expired_audit_logs(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> purge_all_vault_entries(AppState& state, const nlohmann::json& args);

}  // namespace tarnwell::server::handlers
