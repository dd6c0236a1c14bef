#include "registry.hpp"

#include <mutex>

#include "handlers/masking.hpp"
#include "handlers/scan.hpp"
#include "handlers/stubs.hpp"
#include "handlers/system.hpp"

namespace tarnwell::server {
namespace {
namespace h = handlers;

struct Entry {
  const char* name;
  CommandHandler handler;
};

// Registration order. A command whose subsystem is not in this build answers
// with h::unimplemented_command; when its handler lands, put the handler's
// function in place of the stub here.
const Entry kTable[] = {
    // System information
    {"get_support_email", h::get_support_email},
    {"get_storage_path", h::get_storage_path},
    {"init_storage", h::init_storage},
    {"list_supported_file_formats", h::list_supported_file_formats},
    {"list_policy_packs", h::list_policy_packs},
    {"list_connector_certifications", h::list_connector_certifications},
    {"edm_fingerprint_value", h::edm_fingerprint_value},
    {"get_os_trust_store_status", h::get_os_trust_store_status},
    {"set_os_trust_store_enabled", h::set_os_trust_store_enabled},
    {"get_system_metrics", h::get_system_metrics},
    {"get_offline_mode", h::get_offline_mode},
    {"set_offline_mode", h::set_offline_mode},
    // Patterns and policies
    {"get_pattern_registry", h::unimplemented_command},
    {"save_pattern", h::unimplemented_command},
    {"delete_pattern", h::unimplemented_command},
    {"toggle_pattern", h::unimplemented_command},
    {"bulk_toggle_patterns", h::unimplemented_command},
    {"get_countries_list", h::unimplemented_command},
    {"get_country_policy", h::unimplemented_command},
    {"update_country_policy", h::unimplemented_command},
    {"get_region_policy", h::unimplemented_command},
    {"update_region_policy", h::unimplemented_command},
    {"seed_default_patterns", h::unimplemented_command},
    {"test_pattern", h::unimplemented_command},
    // Hosts
    {"test_database_connection", h::unimplemented_command},
    {"get_hosts", h::unimplemented_command},
    {"add_host", h::unimplemented_command},
    {"update_host", h::unimplemented_command},
    {"delete_host", h::unimplemented_command},
    {"get_databases", h::unimplemented_command},
    {"get_tables", h::unimplemented_command},
    {"get_table_columns", h::unimplemented_command},
    {"refresh_host_stats", h::unimplemented_command},
    {"reset_database", h::unimplemented_command},
    {"bulk_add_hosts", h::unimplemented_command},
    {"bulk_delete_hosts", h::unimplemented_command},
    {"update_host_credentials", h::unimplemented_command},
    // Exclusions
    {"get_exclusions", h::unimplemented_command},
    {"add_exclusion", h::unimplemented_command},
    {"delete_exclusion", h::unimplemented_command},
    {"get_exclusion_sources", h::unimplemented_command},
    // Masking and vault
    {"get_masking_rules", h::masking_coming_soon},
    {"save_masking_rule", h::masking_coming_soon},
    {"delete_masking_rule", h::masking_coming_soon},
    {"apply_masking", h::masking_coming_soon},
    {"reveal_pii", h::masking_coming_soon},
    {"get_vault_stats", h::masking_coming_soon},
    {"get_masking_audit_log", h::masking_coming_soon},
    // Universal connections
    {"save_universal_connection", h::unimplemented_command},
    {"get_universal_connections", h::unimplemented_command},
    {"get_universal_connection", h::unimplemented_command},
    {"delete_universal_connection", h::unimplemented_command},
    {"test_universal_connection", h::unimplemented_command},
    {"browse_databases", h::unimplemented_command},
    {"browse_tables", h::unimplemented_command},
    // Scans and signed reports
    {"start_scan", h::start_scan},
    {"stop_scan", h::stop_scan},
    {"get_scan_progress", h::get_scan_progress},
    {"get_scan_results", h::unimplemented_command},
    {"get_scan_sessions", h::unimplemented_command},
    {"get_session_aggregates", h::unimplemented_command},
    {"get_session_table_inventory", h::unimplemented_command},
    {"get_scan_findings_by_framework", h::unimplemented_command},
    {"get_framework_breakdown", h::unimplemented_command},
    {"get_multi_session_framework_breakdown", h::unimplemented_command},
    {"delete_scan_session", h::unimplemented_command},
    {"export_results", h::unimplemented_command},
    {"save_binary_file", h::unimplemented_command},
    {"save_text_file", h::unimplemented_command},
    {"export_signed_report", h::unimplemented_command},
    {"verify_report_signature", h::unimplemented_command},
    {"get_signing_public_key", h::unimplemented_command},
    {"rotate_report_signing_key", h::unimplemented_command},
    {"list_report_signing_keys", h::unimplemented_command},
    // Report e-mail
    {"send_report_email", h::unimplemented_command},
    // Scheduler
    {"get_scheduler_config", h::unimplemented_command},
    {"update_scheduler_config", h::unimplemented_command},
    {"toggle_scheduler", h::unimplemented_command},
    {"get_scheduler_status", h::unimplemented_command},
    {"run_scheduler_now", h::unimplemented_command},
    // Scan strategies
    {"get_scan_strategies", h::unimplemented_command},
    {"get_scan_strategy", h::unimplemented_command},
    {"save_scan_strategy", h::unimplemented_command},
    {"delete_scan_strategy", h::unimplemented_command},
    // LLM
    {"get_llm_config", h::unimplemented_command},
    {"set_llm_config", h::unimplemented_command},
    {"test_llm_connection", h::unimplemented_command},
    {"get_llm_servers", h::unimplemented_command},
    {"add_llm_node", h::unimplemented_command},
    {"delete_llm_node", h::unimplemented_command},
    {"get_available_models", h::unimplemented_command},
    {"set_node_model", h::unimplemented_command},
    {"check_node_status", h::unimplemented_command},
    {"get_prompts", h::unimplemented_command},
    {"add_prompt", h::unimplemented_command},
    {"update_prompt", h::unimplemented_command},
    {"delete_prompt", h::unimplemented_command},
    {"toggle_prompt_active", h::unimplemented_command},
    {"test_prompt", h::unimplemented_command},
    // Reports and diagnostics
    {"get_scan_summary", h::unimplemented_command},
    {"get_session_results", h::unimplemented_command},
    {"get_dashboard_stats", h::unimplemented_command},
    {"get_error_logs", h::unimplemented_command},
    {"create_workflow", h::unimplemented_command},
    {"advance_workflow", h::unimplemented_command},
    {"get_workflow", h::unimplemented_command},
    {"list_workflows", h::unimplemented_command},
    {"run_connection_test", h::unimplemented_command},
    {"classify_error", h::unimplemented_command},
    {"get_retry_delay", h::unimplemented_command},
    {"get_connector_metrics", h::unimplemented_command},
    // Clean-up
    {"get_retention_config", h::unimplemented_command},
    {"update_retention_config", h::unimplemented_command},
    {"cleanup_expired_vault_entries", h::unimplemented_command},
    {"cleanup_expired_audit_logs", h::unimplemented_command},
    {"purge_all_vault_entries", h::unimplemented_command},
    // Files
    {"get_file_schema", h::unimplemented_command},
    {"scan_file", h::unimplemented_command},
    {"scan_directory", h::unimplemented_command},
    {"scan_files", h::unimplemented_command},
    {"cancel_scan", h::unimplemented_command},
    {"get_directory_scan_preview", h::unimplemented_command},
    // Credential profiles
    {"get_auth_profiles", h::unimplemented_command},
    {"get_auth_profile", h::unimplemented_command},
    {"save_auth_profile", h::unimplemented_command},
    {"update_auth_profile", h::unimplemented_command},
    {"delete_auth_profile", h::unimplemented_command},
    {"test_auth_connection", h::unimplemented_command},
};
}  // namespace

const std::vector<std::string>& known_commands() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& e : kTable)
      if (std::string_view(e.name) != "get_session_table_inventory") v.emplace_back(e.name);
    return v;
  }();
  return names;
}

const CommandRegistry& command_registry() {
  static const CommandRegistry registry = [] {
    CommandRegistry r;
    for (const auto& e : kTable) r.emplace(e.name, e.handler);
    for (const auto& name : known_commands()) r.try_emplace(name, h::unimplemented_command);
    return r;
  }();
  return registry;
}

}  // namespace tarnwell::server
