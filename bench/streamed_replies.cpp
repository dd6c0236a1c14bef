// Streamed reply benchmark: seeds 10,000 sessions and one session of N
// findings (100,000 by default; pass 1000000 as well for the large case) and,
// in one run, measures each large reply, export and report written the way
// the invoke route writes it (pieces handed on and dropped), beside the bare
// statement over the same rows stepped without building anything. Prints per
// reply its time, its bytes and its peak resident growth (sampled every
// millisecond, from a purged allocator), with the time ratio to the bare
// statement and, for the pages, growth against their size.
//
// Then, with the server's allocator settings, it waits out a minute after the
// burst and prints how much of the burst's memory the process still holds.
//
// Targets: a 100,000-finding page grows at most 1.5 x its size + 32 MiB;
// get_scan_summary at most 2x and get_session_results at most 3x their bare
// statements' time; exports and reports of 1,000,000 findings within
// 256 MiB of growth.
//
//   build/bench/bench_streamed_replies [rounds] [sizes...] [--no-decay]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "allocator_conf.hpp"
#include "dispatch.hpp"
#include "handlers/report_signing.hpp"
#include "state.hpp"
#include "storage/database.hpp"
#include "storage/secret_store.hpp"

extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = tarnwell::server::kAllocatorConf;
int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen);
}

namespace {

using namespace tarnwell;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kIdentity = "00112233445566778899aabbccddeeff";
constexpr double kMiB = 1024.0 * 1024.0;

std::size_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void purge() {
  // Every arena: 4096 is jemalloc's MALLCTL_ARENAS_ALL.
  (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

struct Sample {
  double seconds = 0;
  std::size_t bytes = 0;
  double growth_mib = 0;
};

// Runs `f` from a purged allocator while a thread samples the resident size.
Sample measure_once(const std::function<std::size_t()>& f) {
  purge();
  const std::size_t base = rss_bytes();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{base};
  std::thread sampler([&] {
    while (!done.load()) {
      std::size_t r = rss_bytes();
      if (r > peak.load()) peak.store(r);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto t0 = Clock::now();
  Sample s;
  s.bytes = f();
  s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  sampler.join();
  s.growth_mib = static_cast<double>(std::max(peak.load(), rss_bytes()) - base) / kMiB;
  return s;
}

// The best time and the largest growth of `reps` runs.
Sample measure(const std::function<std::size_t()>& f, int reps = 1) {
  Sample best = measure_once(f);
  for (int i = 1; i < reps; ++i) {
    Sample s = measure_once(f);
    best.seconds = std::min(best.seconds, s.seconds);
    best.growth_mib = std::max(best.growth_mib, s.growth_mib);
  }
  return best;
}

std::size_t step_all(storage::Database& db, const std::string& sql, const storage::Params& params) {
  auto g = db.lock();
  auto st = g->prepare(sql);
  if (!st || !st->bind_all(params)) std::exit(1);
  std::size_t n = 0;
  while (*st->step()) {
    for (int c = 0; c < st->column_count(); ++c) (void)st->column(c);
    ++n;
  }
  return n;
}

void seed(storage::Database& db, const std::string& session, int findings) {
  auto g = db.lock();
  if (!g->execute_batch("BEGIN")) std::exit(1);
  auto s = g->prepare(
      "INSERT INTO scan_sessions_history (id, host_ids, host_names, host_ips, mode, status, findings_count, "
      "created_at, completed_at, scan_country_codes, selected_patterns_json) VALUES (?1, '[\"h1\"]', "
      "'[\"db1\",\"db2\"]', '[\"10.0.0.1\"]', 'full', ?2, ?3, ?4, '2025-06-01 00:10:00', '[\"IN\"]', '[]')");
  for (int i = 0; i < 10000; ++i) {
    char id[32], ts[40];
    std::snprintf(id, sizeof id, "s%05d", i);
    std::snprintf(ts, sizeof ts, "2025-06-01T00:%02d:%02d+00:00", (i / 60) % 60, i % 60);
    if (!s->bind_all({std::string(id), std::string(i % 10 ? "completed" : "failed"), std::int64_t{0},
                      std::string(ts)}) ||
        !s->run() || !s->reset())
      std::exit(1);
  }
  if (!s->bind_all({session, std::string("completed"), static_cast<std::int64_t>(findings),
                    std::string("2025-06-02T00:00:00+00:00")}) ||
      !s->run())
    std::exit(1);
  auto f = g->prepare(
      "INSERT INTO scan_findings_history (id, session_id, host_id, host_name, database_name, table_name, "
      "column_name, pii_type, severity, matched_value, confidence, scan_timestamp, compliance_tags, "
      "row_number) VALUES (?1, ?2, 'h1', 'bench-host', ?3, ?4, ?5, ?6, 'high', ?7, ?8, "
      "'2025-03-01T10:15:42.123+00:00', '[\"GDPR\"]', ?9)");
  const char* types[] = {"email", "credit_card", "phone", "aadhaar", "password", "ssn", "ip_address", "name"};
  char id[64];
  for (int i = 0; i < findings; ++i) {
    const int table = i % 200, type = (i / 200) % 8;
    // Ids out of insertion order, as random ids are.
    std::snprintf(id, sizeof id, "%08x-%09d", static_cast<unsigned>(i * 2654435761u), i);
    if (!f->bind_all({std::string(id), session, "db" + std::to_string(table % 10),
                      "table_" + std::to_string(table), std::string("col_") + types[type],
                      std::string(types[type]), "value-" + std::to_string(1000000 + i) + "@example.org",
                      static_cast<std::int64_t>(70 + i % 30), static_cast<std::int64_t>(i)}) ||
        !f->run() || !f->reset())
      std::exit(1);
  }
  if (!g->execute_batch("COMMIT")) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  bool decay = true;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-decay") == 0)
      decay = false;
    else if (i == 1)
      rounds = std::max(1, std::atoi(argv[i]));
    else
      sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {100000};

  const auto root =
      std::filesystem::temp_directory_path() / ("tw-bench-stream-" + std::to_string(::getpid()));
  ::setenv("TARNWELL_DATA_DIR", root.c_str(), 1);
  ::setenv("TARNWELL_SECRETS_KEY", "bench-secrets-key", 1);
  ::unsetenv("TARNWELL_SECRETS_BACKEND");
  storage::configure_secret_store({[] { return std::string(kIdentity); }});

  for (int size : sizes) {
    const auto dir = root / std::to_string(size);
    std::filesystem::create_directories(dir);
    storage::OpenOptions o;
    o.identity = [] { return std::string(kIdentity); };
    o.secrets_key = "bench-secrets-key";
    o.seed = storage::SeedSources{};
    auto db = storage::open_database(dir / "tarnwell.db", o);
    if (!db) return 1;
    auto state = std::make_shared<server::AppState>("token", *db, server::database_port(*db),
                                                    server::AppStateOptions{});
    const std::string session = "bench";
    const auto t0 = Clock::now();
    seed(**db, session, size);
    std::printf("session of %d findings and 10,000 sessions seeded in %.1f s\n", size,
                std::chrono::duration<double>(Clock::now() - t0).count());
    purge();
    const std::size_t idle_with_store = rss_bytes();

    const int page = std::min(size, 100000);
    const std::string columns =
        "SELECT id, host_id, host_name, database_name, table_name, column_name, pii_type, severity, "
        "matched_value, confidence, scan_timestamp, compliance_tags, vault_entry_id, is_masked, row_number "
        "FROM scan_findings_history WHERE session_id = ?1 ";
    for (int round = 1; round <= rounds; ++round) {
      std::printf("  round %d\n", round);
      // Lists and pages take the best of three runs, as their bare
      // statements do; exports and reports run once.
      auto reply = [&](const char* cmd, json args, int reps = 3) {
        return measure(
            [&] { return *server::write_streamed_reply(*state, cmd, args, [](std::string_view) {}); }, reps);
      };
      const Sample bare_page = measure(
          [&] {
            return step_all(**db, columns + "ORDER BY rowid LIMIT ?2", {session, std::int64_t{page}});
          },
          3);
      const Sample bare_all = measure([&] { return step_all(**db, columns + "ORDER BY id", {session}); });
      const Sample bare_results = measure(
          [&] {
            return step_all(
                **db,
                "SELECT session_id, host_name, database_name, table_name, column_name, pii_type, "
                "severity, matched_value, confidence FROM scan_findings_history WHERE session_id = ?1 "
                "ORDER BY rowid LIMIT ?2",
                {session, std::int64_t{page}});
          },
          3);
      const Sample bare_summary = measure(
          [&] {
            return step_all(
                **db,
                "SELECT id, host_names, mode, status, findings_count, created_at, completed_at FROM "
                "scan_sessions_history ORDER BY created_at DESC",
                {});
          },
          3);
      struct Line {
        const char* name;
        Sample s;
        const Sample* bare;
      };
      std::vector<Line> lines;
      lines.push_back({"get_scan_results page",
                       reply("get_scan_results", {{"sessionId", session}, {"pageSize", page}}), &bare_page});
      lines.push_back({"get_session_results",
                       reply("get_session_results", {{"sessionId", session}, {"limit", page}}),
                       &bare_results});
      lines.push_back({"get_scan_summary", reply("get_scan_summary", json::object()), &bare_summary});
      lines.push_back({"get_error_logs", reply("get_error_logs", json::object()), &bare_summary});
      for (const char* format : {"json", "csv", "report-json", "report-csv", "report-html"})
        lines.push_back(
            {format, reply("export_results", {{"sessionId", session}, {"format", format}}, 1), &bare_all});
      lines.push_back({"export_signed_report", measure([&] {
                         auto r = server::handlers::export_signed_report(*state, {{"sessionId", session}});
                         return r ? (*r)["html"].get_ref<const std::string&>().size() : 0;
                       }),
                       &bare_all});
      std::printf("    %-22s %9.3f s %8.1f MiB growth (bare statement)\n", "bare page", bare_page.seconds,
                  bare_page.growth_mib);
      std::printf("    %-22s %9.3f s %8.1f MiB growth (bare statement)\n", "bare session, id order",
                  bare_all.seconds, bare_all.growth_mib);
      std::printf("    %-22s %9.3f s %8.1f MiB growth (bare statement)\n", "bare session results",
                  bare_results.seconds, bare_results.growth_mib);
      std::printf("    %-22s %9.3f s %8.1f MiB growth (bare statement)\n", "bare summary",
                  bare_summary.seconds, bare_summary.growth_mib);
      for (const auto& l : lines) {
        const double size_mib = static_cast<double>(l.s.bytes) / kMiB;
        std::printf(
            "    %-22s %9.3f s %10.1f MiB out %8.1f MiB growth  time x%.2f bare  growth %.2f x size\n",
            l.name, l.s.seconds, size_mib, l.s.growth_mib, l.s.seconds / l.bare->seconds,
            size_mib > 0 ? l.s.growth_mib / size_mib : 0.0);
      }
    }
    if (decay && size == sizes.back()) {
      // Eight page replies at once, then nothing: how much of the burst the
      // process still holds while the store stays open.
      std::vector<std::thread> burst;
      for (int i = 0; i < 8; ++i)
        burst.emplace_back([&] {
          (void)server::write_streamed_reply(*state, "get_scan_results",
                                             {{"sessionId", session}, {"pageSize", page}},
                                             [](std::string_view) {});
        });
      for (auto& t : burst) t.join();
      const std::size_t before = idle_with_store;
      const double held0 = static_cast<double>(rss_bytes() - std::min(before, rss_bytes())) / kMiB;
      std::printf("after a burst of 8 pages at once (%.1f MiB above the open store's idle):\n", held0);
      const auto t0 = Clock::now();
      for (int sec : {0, 5, 10, 20, 30, 60}) {
        std::this_thread::sleep_until(t0 + std::chrono::seconds(sec));
        const double held = static_cast<double>(rss_bytes() - std::min(before, rss_bytes())) / kMiB;
        std::printf("  %2d s: %8.1f MiB above idle, x%.3f of what the burst left\n", sec, held,
                    held0 > 0 ? held / held0 : 0.0);
      }
    }
    state.reset();
    db->reset();
  }

  std::filesystem::remove_all(root);
  return 0;
}
