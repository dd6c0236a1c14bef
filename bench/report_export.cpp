// Report export benchmark: seeds sessions of 100,000 and 500,000 findings
// (over 200 tables) into a real encrypted store and, in one run, times the
// raw "json" export of export_results beside "report-json", "report-csv",
// "report-html" and export_signed_report on the same session. Prints, per
// format, the time, the output bytes, the bytes per second and the peak
// resident memory reached while it ran (VmHWM, reset before each export),
// with the ratios to the raw export measured in the same round.
//
// Targets: report-json and report-csv at least half the raw export's bytes
// per second; report-html and the signed export at most the raw export's
// time.
//
//   ./scripts/build && build/bench/bench_report_export [rounds] [sizes...]
// Defaults: 3 rounds, sizes 100000 500000.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "handlers/report_signing.hpp"
#include "handlers/scan_export.hpp"
#include "state.hpp"
#include "storage/database.hpp"
#include "storage/secret_store.hpp"

namespace {

using namespace tarnwell;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kIdentity = "00112233445566778899aabbccddeeff";
constexpr int kTables = 200;

std::size_t peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Sample {
  double seconds = 0;
  std::size_t bytes = 0;
  std::size_t peak_kb = 0;
};

void seed(storage::Database& db, const std::string& session, int findings) {
  auto g = db.lock();
  auto ok = g->execute(
      "INSERT INTO scan_sessions_history (id, host_ids, host_names, host_ips, mode, status, findings_count, "
      "created_at, completed_at, scan_country_codes, selected_patterns_json) VALUES (?1, '[\"h1\"]', "
      "'[\"bench-host\"]', '[\"10.0.0.1\"]', 'full', 'completed', ?2, '2025-03-01T10:00:00+00:00', "
      "'2025-03-01 11:00:00', '[\"IN\"]', '[]')",
      {session, static_cast<std::int64_t>(findings)});
  if (!ok) {
    std::fprintf(stderr, "seed session: %s\n", ok.error().c_str());
    std::exit(1);
  }
  if (!g->execute_batch("BEGIN")) std::exit(1);
  auto st = g->prepare(
      "INSERT INTO scan_findings_history (id, session_id, host_id, host_name, database_name, table_name, "
      "column_name, pii_type, severity, matched_value, confidence, scan_timestamp, compliance_tags) VALUES "
      "(?1, ?2, 'h1', 'bench-host', ?3, ?4, ?5, ?6, 'high', ?7, ?8, '2025-03-01T10:15:42.123+00:00', "
      "'[\"GDPR\"]')");
  if (!st) std::exit(1);
  const char* types[] = {"email",    "credit_card", "phone",      "postal_code",
                         "password", "ssn",         "ip_address", "name"};
  char id[64];
  for (int i = 0; i < findings; ++i) {
    const int table = i % kTables;
    const int type = (i / kTables) % 8;
    std::snprintf(id, sizeof id, "%s-%09d", session.c_str(), i);
    auto bound = st->bind_all(
        {std::string(id), session, "db" + std::to_string(table % 10), "table_" + std::to_string(table),
         std::string("col_") + types[type], std::string(types[type]),
         "value-" + std::to_string(1000000 + i) + "@example.org", static_cast<std::int64_t>(70 + i % 30)});
    if (!bound || !st->run() || !st->reset()) std::exit(1);
  }
  if (!g->execute_batch("COMMIT")) std::exit(1);
}

template <class F>
Sample measure(F&& run) {
  reset_peak_rss();
  const auto t0 = Clock::now();
  const std::size_t bytes = run();
  Sample s;
  s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  s.bytes = bytes;
  s.peak_kb = peak_rss_kb();
  return s;
}

std::size_t text_size(const Result<json>& r) {
  if (!r) {
    std::fprintf(stderr, "export failed: %s\n", r.error().c_str());
    std::exit(1);
  }
  if (r->is_string()) return r->get_ref<const std::string&>().size();
  return (*r)["html"].get_ref<const std::string&>().size() +
         (*r)["manifest_json"].get_ref<const std::string&>().size();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100000, 500000};

  const auto dir = std::filesystem::temp_directory_path() / ("tw-bench-report-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("TARNWELL_DATA_DIR", dir.c_str(), 1);
  ::setenv("TARNWELL_SECRETS_KEY", "bench-secrets-key", 1);
  ::unsetenv("TARNWELL_SECRETS_BACKEND");
  storage::configure_secret_store({[] { return std::string(kIdentity); }});
  storage::OpenOptions o;
  o.identity = [] { return std::string(kIdentity); };
  o.secrets_key = "bench-secrets-key";
  o.seed = storage::SeedSources{};
  auto db = storage::open_database(dir / "tarnwell.db", o);
  if (!db) {
    std::fprintf(stderr, "open store: %s\n", db.error().c_str());
    return 1;
  }
  auto state =
      std::make_shared<server::AppState>("token", *db, server::database_port(*db), server::AppStateOptions{});

  for (int size : sizes) {
    const std::string session = "bench-" + std::to_string(size);
    const auto t0 = Clock::now();
    seed(**db, session, size);
    std::printf("session %s: %d findings over %d tables seeded in %.1f s\n", session.c_str(), size, kTables,
                std::chrono::duration<double>(Clock::now() - t0).count());
    for (int round = 1; round <= rounds; ++round) {
      // As the invoke route writes it: pieces handed on and dropped.
      auto exported = [&](const char* format) {
        return measure([&] {
          return *server::write_streamed_reply(*state, "export_results",
                                               {{"session_id", session}, {"format", format}},
                                               [](std::string_view) {});
        });
      };
      const Sample raw = exported("json");
      const Sample rjson = exported("report-json");
      const Sample rcsv = exported("report-csv");
      const Sample rhtml = exported("report-html");
      const Sample sig = measure([&] {
        return text_size(server::handlers::export_signed_report(*state, {{"session_id", session}}));
      });
      const double raw_rate = static_cast<double>(raw.bytes) / raw.seconds;
      std::printf("  round %d\n", round);
      auto line = [&](const char* name, const Sample& s) {
        const double rate = static_cast<double>(s.bytes) / s.seconds;
        std::printf("    %-20s %8.3f s %12zu bytes %8.1f MB/s %8.1f MB peak  time x%.3f  bytes/s x%.3f\n",
                    name, s.seconds, s.bytes, rate / 1e6, static_cast<double>(s.peak_kb) / 1024.0,
                    s.seconds / raw.seconds, rate / raw_rate);
      };
      line("json (raw)", raw);
      line("report-json", rjson);
      line("report-csv", rcsv);
      line("report-html", rhtml);
      line("export_signed_report", sig);
    }
  }
  state.reset();
  db->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
