// Retention sweep benchmark.
//
// First, the table size: seeds one store of 100,000 and one of 1,000,000 findings, each with
// the same 20,000 expired rows spread evenly through the table, and sweeps
// each with the default chunk of 5000 rows. Prints, per store, the longest
// statement (how long the sweep holds the store lock), the whole sweep, and
// the latency of single-row finding inserts that a writer thread makes every
// 2 ms while the sweep runs. The figure that counts is the ratio of the
// longest statements, large store over small: the lock hold should follow
// the statement size, not the table size.
//
// Then a backlog: a store of 500,000 findings with 400,000 expired. Two clients
// loop commands through the dispatch (toggle_scheduler, which writes, and
// get_scan_sessions, which reads) with 1 ms between calls: first with no
// sweep (the baseline), then while plain 5000-row statements delete 100,000
// rows (the old fixed chunks), then while the sized sweeps clear the other
// 300,000 (tick after tick, as the task would). Prints the p50 and p99 of
// the writing command in each phase (target while sweeping: p99 <= 100 ms)
// and as ratios of the baseline's.
//
//   ./scripts/build && build/bench/bench_retention_sweep [runs] [backlog]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "dispatch.hpp"
#include "handlers/retention.hpp"
#include "percentile.hpp"
#include "state.hpp"
#include "storage/database.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"

namespace {
using namespace tarnwell;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kExpired = 20000;
constexpr std::int64_t kChunk = 5000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Really pauses, and takes the time between pauses: each gap is one chunk's
// statement (the store lock is held for exactly that).
class TimingSleeper final : public server::handlers::RetentionSleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds d) override {
    chunks.push_back(Clock::now() - last);
    std::this_thread::sleep_for(d);
    last = Clock::now();
    return true;
  }
  Clock::time_point last = Clock::now();
  std::vector<Clock::duration> chunks;
};

std::shared_ptr<storage::Database> seed(const std::filesystem::path& dir, int rows, int expired);

// Two clients calling commands in a loop; the writing command's latencies
// are kept.
class Commands {
 public:
  explicit Commands(server::AppState& state) : state_(state) {
    threads_.emplace_back([this] { loop(true); });
    threads_.emplace_back([this] { loop(false); });
  }
  ~Commands() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::vector<double> writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  std::vector<double> reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }

 private:
  void loop(bool write) {
    bool on = false;
    while (!stop_.load()) {
      const auto t = Clock::now();
      auto r = write ? server::run_command(state_, "toggle_scheduler", nlohmann::json{{"isActive", on = !on}})
                     : server::run_command(state_, "get_scan_sessions", nlohmann::json::object());
      const double took = ms(Clock::now() - t);
      if (!r || !r->ok()) std::fprintf(stderr, "command failed\n");
      {
        std::lock_guard lk(mu_);
        (write ? writes_ : reads_).push_back(took);
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  server::AppState& state_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<double> writes_, reads_;
  std::vector<std::thread> threads_;
};

struct Phase {
  double write_p50 = 0, write_p99 = 0, read_p99 = 0, ms = 0, longest_hold_ms = 0;
  std::int64_t deleted = 0, statements = 0;
};

Phase finish(Commands& c, Clock::time_point start) {
  Phase p;
  p.ms = ms(Clock::now() - start);
  c.stop();
  p.write_p50 = percentile(c.writes(), 0.5);
  p.write_p99 = percentile(c.writes(), 0.99);
  p.read_p99 = percentile(c.reads(), 0.99);
  return p;
}

void backlog(int runs, const std::filesystem::path& dir) {
  for (int r = 0; r < runs; ++r) {
    auto db = seed(dir / "backlog", 500000, 400000);
    auto state =
        std::make_shared<server::AppState>("tok", db, server::database_port(db), server::AppStateOptions{});
    const std::string cutoff = server::handlers::retention_cutoff(util::system_clock().now(), 90);
    Phase idle, fixed, sized;
    {
      Commands c(*state);
      const auto t = Clock::now();
      std::this_thread::sleep_for(3s);
      idle = finish(c, t);
    }
    {
      // The old sweep: statements of the whole chunk, a pause between them.
      Commands c(*state);
      const auto t = Clock::now();
      for (int i = 0; i < 20; ++i) {
        const auto s = Clock::now();
        {
          auto g = db->lock();
          (void)g->execute(
              "DELETE FROM scan_findings_history WHERE id IN (SELECT id FROM scan_findings_history\n"
              "INDEXED BY idx_findings_history_scan_timestamp\n"
              "WHERE scan_timestamp < ?1\nORDER BY id ASC\nLIMIT ?2)",
              {cutoff, kChunk});
        }
        fixed.longest_hold_ms = std::max(fixed.longest_hold_ms, ms(Clock::now() - s));
        fixed.deleted += kChunk;
        ++fixed.statements;
        std::this_thread::sleep_for(20ms);
      }
      auto f = finish(c, t);
      f.longest_hold_ms = fixed.longest_hold_ms, f.deleted = fixed.deleted, f.statements = fixed.statements;
      fixed = f;
    }
    {
      Commands c(*state);
      const auto t = Clock::now();
      TimingSleeper sleeper;
      server::handlers::StatementSizer sizer(kChunk);
      std::int64_t deleted = 0, statements = 0;
      double longest = 0;
      for (;;) {
        auto out = server::handlers::run_retention_sweep(*state, 90, sizer, util::system_clock(), sleeper);
        deleted += out.deleted;
        statements += out.statements;
        longest = std::max(longest, std::chrono::duration<double, std::milli>(out.longest_hold).count());
        if (out.deleted == 0 || out.failed) break;
      }
      sized = finish(c, t);
      sized.deleted = deleted, sized.statements = statements, sized.longest_hold_ms = longest;
    }
    for (auto [name, p] :
         {std::pair{"no sweep", idle}, std::pair{"fixed 5000", fixed}, std::pair{"sized", sized}})
      std::printf(
          "%-10s deleted %7lld in %4lld statements, %7.0f ms, longest hold %6.1f ms | toggle_scheduler p50 "
          "%6.2f ms "
          "p99 %7.2f ms (x%.1f of no sweep) | get_scan_sessions p99 %6.2f ms\n",
          name, static_cast<long long>(p.deleted), static_cast<long long>(p.statements), p.ms,
          p.longest_hold_ms, p.write_p50, p.write_p99, p.write_p99 / std::max(0.001, idle.write_p99),
          p.read_p99);
    std::printf("sized sweep: command p99 %.1f ms (target <= 100); fixed / sized p99 %.1f\n", sized.write_p99,
                fixed.write_p99 / std::max(0.001, sized.write_p99));
    std::fflush(stdout);
  }
}

std::shared_ptr<storage::Database> seed(const std::filesystem::path& dir, int rows, int expired) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  storage::OpenOptions o;
  o.identity = [] { return std::string("00112233445566778899aabbccddeeff"); };
  o.secrets_key = "bench-key";
  o.seed = storage::SeedSources{};
  auto db = storage::open_database(dir / "tarnwell.db", o);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().c_str());
    std::exit(1);
  }
  auto g = (*db)->lock();
  (void)g->execute(
      "INSERT INTO scan_sessions_history (id, host_ids, mode, status, created_at) VALUES ('s', '[]', "
      "'regex', 'completed', '2025-01-01T00:00:00+00:00')");
  (void)g->execute_batch("BEGIN");
  auto st = g->prepare(
      "INSERT INTO scan_findings_history (id, session_id, host_id, host_name, database_name, table_name, "
      "column_name, pii_type, matched_value, scan_timestamp) VALUES (?1, 's', 'h', 'h', 'd', 't', 'c', "
      "'email', "
      "'someone@example.com', ?2)");

  for (int i = 0; i < rows; ++i) {
    (void)st->reset();
    (void)st->bind_all({util::uuid_v4(), static_cast<long long>(i) * expired / rows !=
                                                 static_cast<long long>(i + 1) * expired / rows
                                             ? "2020-01-01T00:00:00+00:00"
                                             : "2099-01-01T00:00:00+00:00"});
    (void)st->run();
  }
  (void)g->execute_batch("COMMIT");
  return *db;
}

struct Figures {
  double longest_chunk_ms = 0, sweep_ms = 0, insert_p50_ms = 0, insert_max_ms = 0;
  std::int64_t deleted = 0;
};

Figures sweep(const std::shared_ptr<storage::Database>& db) {
  auto state =
      std::make_shared<server::AppState>("tok", db, server::database_port(db), server::AppStateOptions{});
  std::atomic<bool> done{false};
  std::vector<double> inserts;
  std::thread writer([&] {
    auto st_sql =
        "INSERT INTO scan_findings_history (id, session_id, host_id, host_name, database_name, table_name, "
        "column_name, pii_type, matched_value, scan_timestamp) VALUES (?1, 's', 'h', 'h', 'd', 't', 'c', "
        "'email', "
        "'w@example.com', '2099-01-01T00:00:00+00:00')";
    while (!done.load()) {
      auto t = Clock::now();
      {
        auto g = db->lock();
        (void)g->execute(st_sql, {util::uuid_v4()});
      }
      inserts.push_back(ms(Clock::now() - t));
      std::this_thread::sleep_for(2ms);
    }
  });
  TimingSleeper sleeper;
  auto start = Clock::now();
  sleeper.last = start;
  auto out = server::handlers::run_retention_sweep(*state, 90, kChunk, util::system_clock(), sleeper);
  sleeper.chunks.push_back(Clock::now() - sleeper.last);  // the last chunk, which found nothing
  Figures f;
  f.sweep_ms = ms(Clock::now() - start);
  done = true;
  writer.join();
  f.deleted = out.deleted;
  for (auto c : sleeper.chunks) f.longest_chunk_ms = std::max(f.longest_chunk_ms, ms(c));
  std::sort(inserts.begin(), inserts.end());
  if (!inserts.empty()) {
    f.insert_p50_ms = inserts[inserts.size() / 2];
    f.insert_max_ms = inserts.back();
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 1;
  const auto dir =
      std::filesystem::temp_directory_path() / ("tw-bench-retention-" + std::to_string(::getpid()));
  // "backlog" as the second argument runs the backlog only.
  const bool backlog_only = argc > 2 && std::string(argv[2]) == "backlog";
  for (int r = 0; r < runs && !backlog_only; ++r) {
    Figures small, large;
    {
      auto db = seed(dir / "small", 100000, kExpired);
      small = sweep(db);
    }
    {
      auto db = seed(dir / "large", 1000000, kExpired);
      large = sweep(db);
    }
    for (auto [name, f] : {std::pair{"100k", small}, std::pair{"1M", large}})
      std::printf(
          "%-5s deleted %lld  longest statement %.1f ms  sweep %.1f ms  writer insert p50 %.2f ms max %.1f "
          "ms\n",
          name, static_cast<long long>(f.deleted), f.longest_chunk_ms, f.sweep_ms, f.insert_p50_ms,
          f.insert_max_ms);
    std::printf("longest statement, 1M / 100k: %.2f (target <= 2)\n",
                large.longest_chunk_ms / small.longest_chunk_ms);
    std::fflush(stdout);
  }
  backlog(runs, dir);
  std::filesystem::remove_all(dir);
  return 0;
}
