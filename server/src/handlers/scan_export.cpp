#include "handlers/scan_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include "handlers/scan_results.hpp"
#include "reports/analysis.hpp"
#include "reports/export_text.hpp"
#include "reports/render.hpp"
#include "scanner/pii_rules.hpp"
#include "state.hpp"
#include "storage/database.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace tarnwell::server::handlers {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A JSON list of texts, or nothing when the text is anything else.
std::optional<std::vector<std::string>> text_list(std::string_view text) {
  auto v = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<std::string> list_column(const storage::Row& row, std::size_t i) {
  const auto* t = row.at(i).as_text();
  if (!t) return {};
  return text_list(*t).value_or(std::vector<std::string>{});
}

std::optional<std::string> text_column(const storage::Row& row, std::size_t i) {
  const auto* t = row.at(i).as_text();
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

Result<models::FindingRecord> report_finding(const storage::Row& row, const std::string& session_id) {
  models::FindingRecord f;
  f.id = TW_TRY(row.text(0));
  f.host_id = TW_TRY(row.text(1));
  f.host_name = TW_TRY(row.text(2));
  f.database_name = TW_TRY(row.text(3));
  f.table_name = TW_TRY(row.text(4));
  f.column_name = TW_TRY(row.text(5));
  f.pii_type = models::pii_type_from_stored_text(TW_TRY(row.text(6)));
  f.severity = models::severity_from_stored_text(TW_TRY(row.text(7)));
  f.matched_value = TW_TRY(row.text(8));
  f.confidence = static_cast<std::uint8_t>(std::clamp<std::int64_t>(TW_TRY(row.i64(9)), 0, 100));
  auto ts = util::parse_rfc3339_utc(TW_TRY(row.text(10)));
  f.scan_timestamp =
      ts ? *ts : std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  f.compliance_tags = text_list(TW_TRY(row.text(11))).value_or(std::vector<std::string>{});
  f.vault_entry_id = text_column(row, 12);
  if (const auto* m = row.at(13).as_integer()) f.is_masked = *m != 0;
  if (const auto* n = row.at(14).as_integer(); n && *n >= 0) f.row_number = static_cast<std::uint64_t>(*n);
  f.classification = scanner::classification_for_pii_type(f.pii_type);
  f.scan_session_id = session_id;
  return f;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string os_error_text(int err) { return std::system_category().message(err); }

bool inside(const fs::path& dir, const fs::path& p) {
  auto d = dir.begin(), e = dir.end();
  auto q = p.begin();
  for (; d != e; ++d, ++q) {
    if (q == p.end() || *d != *q) return false;
  }
  return true;
}

Result<std::optional<std::vector<unsigned char>>> byte_list(const json& v) {
  if (!v.is_array()) return std::optional<std::vector<unsigned char>>{};
  std::vector<unsigned char> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_number_unsigned() && e.get<std::uint64_t>() <= 255)
      out.push_back(static_cast<unsigned char>(e.get<std::uint64_t>()));
    else if (e.is_number_integer() && !e.is_number_unsigned() && e.get<std::int64_t>() >= 0 &&
             e.get<std::int64_t>() <= 255)
      out.push_back(static_cast<unsigned char>(e.get<std::int64_t>()));
    else
      return std::optional<std::vector<unsigned char>>{};
  }
  return std::optional<std::vector<unsigned char>>{std::move(out)};
}

Result<fs::path> prepare_target(AppState& state, const std::string& path) {
  const fs::path dir = export_directory(state);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (auto s = storage::create_private_dirs(dir); !s)
      return Err{"export directory cannot be created: " + s.error()};
  }
  return resolve_export_target(dir, path);
}

Result<json> save_bytes(AppState& state, const std::string& path, std::string_view bytes,
                        const char* write_prefix) {
  auto target = TW_TRY(prepare_target(state, path));
  if (auto s = write_file_atomically(target, bytes); !s) return Err{write_prefix + s.error()};
  return json(nullptr);
}

}  // namespace

Result<std::vector<models::FindingRecord>> load_session_findings_for_report(storage::Database& db,
                                                                            const std::string& session_id) {
  auto guard = db.read();
  auto st = guard->prepare(
      "SELECT id, host_id, host_name, database_name, table_name, column_name,\n"
      "pii_type, severity, matched_value, confidence, scan_timestamp,\n"
      "compliance_tags, vault_entry_id, is_masked, row_number\n"
      "FROM scan_findings_history\n"
      "WHERE session_id = ?1\n"
      "ORDER BY id ASC");
  if (!st) return Err{"prepare findings failed: " + st.error()};
  if (auto b = st->bind(1, session_id); !b) return Err{"query findings failed: " + b.error()};
  std::vector<models::FindingRecord> out;
  bool first = true;
  while (true) {
    auto more = st->step();
    if (!more) return Err{first ? "query findings failed: " + more.error() : more.error()};
    first = false;
    if (!*more) break;
    out.push_back(TW_TRY(report_finding(st->row(), session_id)));
  }
  return out;
}

Result<ReportScanContext> load_report_scan_context(storage::Database& db, const std::string& session_id) {
  auto guard = db.read();
  auto row = guard->query_optional(
      "SELECT scan_country_codes, selected_patterns_json, mode, status,\n"
      "host_names, host_ips, created_at, completed_at\n"
      "FROM scan_sessions_history WHERE id = ?1",
      {session_id});
  if (!row) return Err{"Failed to load scan report config: " + row.error()};
  ReportScanContext c;
  if (!*row) return c;
  c.found = true;
  const auto& r = **row;
  c.country_codes = list_column(r, 0);
  c.selected_patterns = list_column(r, 1);
  c.mode = text_column(r, 2);
  c.status = text_column(r, 3);
  c.host_names = list_column(r, 4);
  c.host_ips = list_column(r, 5);
  c.created_at = text_column(r, 6);
  c.completed_at = text_column(r, 7);
  return c;
}

ScanDetails build_report_input(const ReportScanContext& context,
                               const std::vector<models::FindingRecord>& findings) {
  // Distinct pairs first: sessions hold many findings per table.
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& f : findings) pairs.emplace(f.database_name, f.table_name);
  std::set<std::string_view> dbs;
  std::set<std::string> tables;
  for (const auto& [db, table] : pairs) {
    dbs.insert(db);
    tables.insert(std::string(db) + "." + std::string(table));
  }
  ScanDetails d;
  d.mode = context.mode;
  d.status = context.status;
  d.host_names = context.host_names;
  d.host_ips = context.host_ips;
  d.started_at = context.created_at;
  d.completed_at = context.completed_at;
  d.database_count = dbs.size();
  d.table_count = tables.size();
  return d;
}

reports::ComplianceReportInput session_report_input(const std::string& session_id,
                                                    const ReportScanContext& context,
                                                    std::vector<models::FindingRecord> findings) {
  ScanDetails details = build_report_input(context, findings);
  auto input = reports::new_report_input(session_id);
  input = reports::with_report_findings(std::move(input), std::move(findings));
  if (!context.country_codes.empty()) input.connection_country = join(context.country_codes, ", ");
  input = reports::with_selected_patterns(std::move(input), context.selected_patterns);
  return reports::with_report_scan_context(std::move(input), std::move(details));
}

std::string findings_csv(const std::vector<models::FindingRecord>& findings) {
  std::string out =
      "host_name,database_name,table_name,column_name,pii_type,severity,matched_value,confidence,scan_"
      "timestamp,"
      "country_code,scan_session_id,compliance_tags\n";
  for (const auto& f : findings) {
    const std::string fields[] = {f.host_name,
                                  f.database_name,
                                  f.table_name,
                                  f.column_name,
                                  models::pii_type_as_str(f.pii_type),
                                  std::string(models::severity_as_str(f.severity)),
                                  f.matched_value,
                                  std::to_string(f.confidence),
                                  util::format_rfc3339(f.scan_timestamp),
                                  f.country_code.value_or(""),
                                  f.scan_session_id.value_or(""),
                                  join(f.compliance_tags, ";")};
    bool first = true;
    for (const auto& field : fields) {
      if (!first) out += ',';
      first = false;
      reports::append_csv_field(out, field);
    }
    out += '\n';
  }
  return out;
}

fs::path export_directory(AppState& state) {
  if (const char* dir = std::getenv("TARNWELL_EXPORT_DIR"); dir && *dir) return fs::path(dir);
  fs::path store = state.storage ? state.storage->path() : fs::path(state.store().path());
  return store.parent_path() / "exports";
}

Result<fs::path> resolve_export_target(const fs::path& export_dir, const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path p(trimmed);
  const fs::path name = p.filename();
  if (trimmed.empty() || name.empty() || name == "." || name == "..")
    return Err{std::string("path must include a parent directory")};
  for (const auto& part : p)
    if (part == "..") return Err{"path must stay inside the export directory: " + path};

  std::error_code ec;
  const fs::path full = p.is_absolute() ? p : export_dir / p;
  const fs::path parent = full.parent_path();
  if (!fs::exists(parent, ec)) return Err{"parent directory does not exist: " + p.parent_path().string()};
  const fs::path real_parent = fs::canonical(parent, ec);
  if (ec) return Err{"parent directory does not exist: " + p.parent_path().string()};
  const fs::path real_dir = fs::canonical(export_dir, ec);
  if (ec || !inside(real_dir, real_parent)) return Err{"path must stay inside the export directory: " + path};

  const fs::path target = real_parent / name;
  if (fs::is_symlink(fs::symlink_status(target, ec))) return Err{"path must not be a symbolic link: " + path};
  return target;
}

Status write_file_atomically(const fs::path& target, std::string_view bytes) {
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Err{os_error_text(errno)};
  auto fail = [&](int err) -> Status {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Err{os_error_text(err)};
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Err{os_error_text(err)};
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Err{os_error_text(err)};
  }
  return {};
}

Result<json> export_results(AppState& state, const json& args) {
  auto session = session_id_arg(args);
  if (!session) return Err{std::string("sessionId required")};
  std::string format = "json";
  if (auto it = args.find("format"); it != args.end() && it->is_string()) format = it->get<std::string>();
  format = ascii_lower(format);
  if (!state.storage) return Err{std::string("storage lock failed: store not open")};

  auto findings = TW_TRY(load_session_findings_for_report(*state.storage, *session));
  if (findings.empty()) return Err{"Session '" + *session + "' not found or has no findings"};
  auto context = load_report_scan_context(*state.storage, *session);
  const ReportScanContext ctx = context ? *context : ReportScanContext{};

  for (auto& f : findings) {
    f.matched_value = reports::export_mask(f.matched_value);
    f.full_row.reset();
    f.is_masked = true;
  }

  auto report = [&](reports::ReportFormat format, const char* prefix) -> Result<json> {
    auto analysed = reports::analyze_compliance(session_report_input(*session, ctx, std::move(findings)));
    auto text = reports::render_report(analysed, format);
    if (!text) return Err{std::string(prefix) + text.error()};
    return json(std::move(*text));
  };

  if (format == "csv") return json(findings_csv(findings));
  if (format == "json") {
    try {
      return json(models::findings_to_pretty_json(findings));
    } catch (const std::exception& e) {
      return Err{std::string("Failed to serialize JSON: ") + e.what()};
    }
  }
  if (format == "report-csv") return report(reports::ReportFormat::Csv, "Report CSV render failed: ");
  if (format == "report-json") return report(reports::ReportFormat::Json, "Report JSON render failed: ");
  if (format == "report-html" || format == "html")
    return report(reports::ReportFormat::Html, "HTML report render failed: ");
  return Err{"Unsupported export format: " + format};
}

Result<json> save_text_file(AppState& state, const json& args) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string())
    return Err{std::string("path required")};
  if (!args.contains("data") || !args["data"].is_string()) return Err{std::string("data required")};
  const auto& data = args["data"].get_ref<const std::string&>();
  return save_bytes(state, args["path"].get<std::string>(), data, "write text file failed: ");
}

Result<json> save_binary_file(AppState& state, const json& args) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string())
    return Err{std::string("path required")};
  auto bytes = args.contains("data") ? TW_TRY(byte_list(args["data"])) : std::nullopt;
  if (!bytes) return Err{std::string("data required")};
  std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return save_bytes(state, args["path"].get<std::string>(), view, "write binary file failed: ");
}

}  // namespace tarnwell::server::handlers
