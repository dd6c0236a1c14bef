#pragma once
// Commands about the server itself, its store and host, and the fixed
// catalogues the user interface shows.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace tarnwell::server {
class AppState;
}

namespace tarnwell::server::handlers {

inline constexpr const char* kSupportEmail = "support@tarnwell.invalid";

Result<nlohmann::json> get_support_email(AppState&, const nlohmann::json&);
Result<nlohmann::json> get_storage_path(AppState&, const nlohmann::json&);
Result<nlohmann::json> init_storage(AppState&, const nlohmann::json&);
Result<nlohmann::json> list_supported_file_formats(AppState&, const nlohmann::json&);
Result<nlohmann::json> list_policy_packs(AppState&, const nlohmann::json&);
Result<nlohmann::json> list_connector_certifications(AppState&, const nlohmann::json&);
Result<nlohmann::json> edm_fingerprint_value(AppState&, const nlohmann::json&);
Result<nlohmann::json> get_os_trust_store_status(AppState&, const nlohmann::json&);
Result<nlohmann::json> set_os_trust_store_enabled(AppState&, const nlohmann::json&);
Result<nlohmann::json> get_system_metrics(AppState&, const nlohmann::json&);
Result<nlohmann::json> get_offline_mode(AppState&, const nlohmann::json&);
Result<nlohmann::json> set_offline_mode(AppState&, const nlohmann::json&);


// Pieces of the system snapshot, exposed for tests with fixture files.
struct MemInfo {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
MemInfo parse_meminfo(const std::string& text);
std::string os_version_from(const std::optional<std::string>& os_release,
                            const std::optional<std::string>& lsb_release);
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
std::optional<CpuTimes> parse_proc_stat(const std::string& text);
// Busy share between two readings in percent (0 when nothing elapsed).
double cpu_percent(const CpuTimes& before, const CpuTimes& after);

}  // namespace tarnwell::server::handlers
