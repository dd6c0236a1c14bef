// Retention sweep benchmark: seeds one store of 100,000 and one of 1,000,000
// findings, each with the same 20,000 expired rows spread evenly through the
// table, and sweeps each with the default chunk of 5000 rows. Prints, per
// store, the longest chunk (how long the sweep holds the store lock), the
// whole sweep, and the latency of single-row finding inserts that a writer
// thread makes every 2 ms while the sweep runs. The figure that counts is
// the ratio of the longest chunks, large store over small: the lock hold
// should follow the chunk size, not the table size.
//
//   ./scripts/build && build/bench/bench_retention_sweep [runs]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "handlers/retention.hpp"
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

std::shared_ptr<storage::Database> seed(const std::filesystem::path& dir, int rows) {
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
  const int every = rows / kExpired;
  for (int i = 0; i < rows; ++i) {
    (void)st->reset();
    (void)st->bind_all(
        {util::uuid_v4(), i % every == 0 ? "2020-01-01T00:00:00+00:00" : "2099-01-01T00:00:00+00:00"});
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
  for (int r = 0; r < runs; ++r) {
    Figures small, large;
    {
      auto db = seed(dir / "small", 100000);
      small = sweep(db);
    }
    {
      auto db = seed(dir / "large", 1000000);
      large = sweep(db);
    }
    for (auto [name, f] : {std::pair{"100k", small}, std::pair{"1M", large}})
      std::printf(
          "%-5s deleted %lld  longest chunk %.1f ms  sweep %.1f ms  writer insert p50 %.2f ms max %.1f ms\n",
          name, static_cast<long long>(f.deleted), f.longest_chunk_ms, f.sweep_ms, f.insert_p50_ms,
          f.insert_max_ms);
    std::printf("longest chunk, 1M / 100k: %.2f (target <= 2)\n",
                large.longest_chunk_ms / small.longest_chunk_ms);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
