#pragma once
// Exports of one session's findings (masked JSON and CSV lists, compliance
// reports) and the two file-saving commands, which write only inside the
// export directory.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models/finding.hpp"
#include "util/result.hpp"

namespace tarnwell::storage {
class Database;
}

namespace tarnwell::server {
class AppState;
}

namespace tarnwell::server::handlers {

// What a session's row says about its scan.
struct ReportScanContext {
  std::vector<std::string> country_codes;
  std::vector<std::string> selected_patterns;
  std::vector<std::string> host_names;
  std::vector<std::string> host_ips;
  std::optional<std::string> mode;
  std::optional<std::string> status;
  std::optional<std::string> created_at;
  std::optional<std::string> completed_at;

  friend bool operator==(const ReportScanContext&, const ReportScanContext&) = default;
};

// The scan details a report shows.
struct ScanDetails {
  std::optional<std::string> mode;
  std::optional<std::string> status;
  std::vector<std::string> host_names;
  std::vector<std::string> host_ips;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::uint64_t database_count = 0;
  std::uint64_t table_count = 0;

  friend bool operator==(const ScanDetails&, const ScanDetails&) = default;
};

// Every finding of the session, ascending id, no cap.
Result<std::vector<models::FindingRecord>> load_session_findings_for_report(storage::Database& db,
                                                                            const std::string& session_id);
// A session without a row gives the empty context.
Result<ReportScanContext> load_report_scan_context(storage::Database& db, const std::string& session_id);
ScanDetails build_report_input(const ReportScanContext& context,
                               const std::vector<models::FindingRecord>& findings);

// "***" and the last four characters for five or more, "****" for one to
// four, "" for nothing but white space.
std::string export_mask(std::string_view value);
std::string csv_quote_field(std::string_view text);
std::string findings_csv(const std::vector<models::FindingRecord>& findings);

// The renderer of the compliance reports: the findings (masked or not, as the
// format asks), the context and the format code (0 JSON, 1 CSV, 2 HTML) in,
// the rendered text or the renderer's error out. Until one is installed the
// report formats fail with "report renderer not available".
struct ReportRequest {
  std::string session_id;
  std::vector<models::FindingRecord> findings;
  std::vector<std::string> selected_patterns;
  ScanDetails details;
  std::optional<std::string> connection_country;
  int format = 0;
};
using ReportRenderer = Result<std::string> (*)(const ReportRequest& request);
void set_report_renderer(ReportRenderer renderer);

// The directory the save commands write into: TARNWELL_EXPORT_DIR, else
// "exports" beside the store file.
std::filesystem::path export_directory(AppState& state);
// The target of a save inside `export_dir` (which must exist), or the reason
// it is refused.
Result<std::filesystem::path> resolve_export_target(const std::filesystem::path& export_dir,
                                                    const std::string& path);
// Writes through a 0600 temporary file in the target's directory renamed over
// the target.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

Result<nlohmann::json> export_results(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> save_text_file(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> save_binary_file(AppState& state, const nlohmann::json& args);

}  // namespace tarnwell::server::handlers
