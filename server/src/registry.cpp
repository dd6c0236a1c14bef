#include "registry.hpp"

#include <mutex>

#include "handlers/auth.hpp"
#include "handlers/connection.hpp"
#include "handlers/file.hpp"
#include "handlers/hosts.hpp"
#include "handlers/masking.hpp"
#include "handlers/scan.hpp"
#include "handlers/scan_export.hpp"
#include "handlers/scan_results.hpp"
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
    {"test_database_connection", h::test_database_connection},
    {"get_hosts", h::get_hosts},
    {"add_host", h::add_host},
    {"update_host", h::update_host},
    {"delete_host", h::delete_host},
    {"get_databases", h::get_databases},
    {"get_tables", h::get_tables},
    {"get_table_columns", h::get_table_columns},
    {"refresh_host_stats", h::refresh_host_stats},
    {"reset_database", h::reset_database},
    {"bulk_add_hosts", h::bulk_add_hosts},
    {"bulk_delete_hosts", h::bulk_delete_hosts},
    {"update_host_credentials", h::update_host_credentials},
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
    {"save_universal_connection", h::save_universal_connection},
    {"get_universal_connections", h::get_universal_connections},
    {"get_universal_connection", h::get_universal_connection},
    {"delete_universal_connection", h::delete_universal_connection},
    {"test_universal_connection", h::test_universal_connection},
    {"browse_databases", h::browse_databases},
    {"browse_tables", h::browse_tables},
    // Scans and signed reports
    {"start_scan", h::start_scan},
    {"stop_scan", h::stop_scan},
    {"get_scan_progress", h::get_scan_progress},
    {"get_scan_results", h::get_scan_results},
    {"get_scan_sessions", h::get_scan_sessions},
    {"get_session_aggregates", h::get_session_aggregates},
    {"get_session_table_inventory", h::get_session_table_inventory},
    {"get_scan_findings_by_framework", h::get_scan_findings_by_framework},
    {"get_framework_breakdown", h::get_framework_breakdown},
    {"get_multi_session_framework_breakdown", h::get_multi_session_framework_breakdown},
    {"delete_scan_session", h::delete_scan_session},
    {"export_results", h::export_results},
    {"save_binary_file", h::save_binary_file},
    {"save_text_file", h::save_text_file},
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
    {"get_file_schema", h::get_file_schema},
    {"scan_file", h::scan_file},
    {"scan_directory", h::scan_directory},
    {"scan_files", h::scan_files},
    {"cancel_scan", h::cancel_scan},
    {"get_directory_scan_preview", h::get_directory_scan_preview},
    // Credential profiles
    {"get_auth_profiles", h::get_auth_profiles},
    {"get_auth_profile", h::get_auth_profile},
    {"save_auth_profile", h::save_auth_profile},
    {"update_auth_profile", h::update_auth_profile},
    {"delete_auth_profile", h::delete_auth_profile},
    {"test_auth_connection", h::test_auth_connection},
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
