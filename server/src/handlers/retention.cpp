#include "handlers/retention.hpp"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "handlers/connection.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "state.hpp"
#include "storage/database.hpp"
#include "util/env.hpp"

namespace tarnwell::server::handlers {
namespace {
namespace obs = tarnwell::observability;
using namespace std::chrono_literals;

constexpr const char* kTarget = "tarnwell_server::handlers::retention";
constexpr std::int64_t kMaxChunksPerSweep = 200;
constexpr auto kWarmUp = 60s;
constexpr auto kChunkPause = 20ms;
// 0001-01-01T00:00:00Z: nothing is stored before it.
constexpr std::int64_t kYearOneSeconds = -62135596800LL;

// The sleeper of the real task: a timed wait that stop() cuts short.
class StoppableSleeper final : public RetentionSleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds d) override {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return stopped_; });
    return !stopped_;
  }
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

struct RunningTask {
  StoppableSleeper sleeper;
  std::thread thread;
};
std::mutex g_task_mu;
std::unique_ptr<RunningTask> g_task;

}  // namespace

std::optional<RetentionSettings> retention_settings_from_env() {
  RetentionSettings s;
  if (auto raw = util::env_var("TARNWELL_FINDINGS_RETENTION_DAYS")) {
    auto v = util::parse_signed(*raw);
    if (v && *v >= 0) s.days = *v;
  }
  if (s.days == 0) return std::nullopt;
  if (auto raw = util::env_var("TARNWELL_RETENTION_INTERVAL_SECS")) {
    auto v = util::parse_unsigned(*raw);
    if (v && *v >= 60) s.interval_secs = *v;
  }
  if (auto raw = util::env_var("TARNWELL_RETENTION_CHUNK_ROWS")) {
    auto v = util::parse_signed(*raw);
    if (v && *v >= 100) s.chunk_rows = *v;
  }
  return s;
}

std::string retention_cutoff(util::Timestamp now, std::int64_t days) {
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto nanos = static_cast<std::uint32_t>((now - secs).count());
  const std::int64_t now_s = secs.time_since_epoch().count();
  // Clamped before multiplying, so no number of days overflows.
  const std::int64_t max_days = (now_s - kYearOneSeconds) / 86400;
  if (days >= max_days)
    return util::format_rfc3339(std::chrono::sys_seconds{std::chrono::seconds{kYearOneSeconds}}, 0);
  return util::format_rfc3339(std::chrono::sys_seconds{std::chrono::seconds{now_s - days * 86400}}, nanos);
}

SweepOutcome run_retention_sweep(AppState& state, std::int64_t days, std::int64_t chunk_rows,
                                 const util::Clock& clock, RetentionSleeper& sleeper) {
  SweepOutcome out;
  const std::string cutoff = retention_cutoff(clock.now(), days);
  const auto started = clock.monotonic();
  const std::int64_t cap = chunk_rows > std::numeric_limits<std::int64_t>::max() / kMaxChunksPerSweep
                               ? std::numeric_limits<std::int64_t>::max()
                               : chunk_rows * kMaxChunksPerSweep;
  auto db = store_of(state);
  if (!db) {
    obs::warn(kTarget, "retention sweep delete failed: " + db.error());
    out.failed = true;
    return out;
  }
  for (;;) {
    Result<std::int64_t> n = [&] {
      auto guard = (*db)->lock();
      return guard->execute(
          // Without the hint the planner walks the table in id order to avoid a
          // sort, and a chunk's cost grows with the table: the index finds the
          // expired rows directly and only they are sorted.
          "DELETE FROM scan_findings_history WHERE id IN (SELECT id FROM scan_findings_history\n"
          "INDEXED BY idx_findings_history_scan_timestamp\n"
          "WHERE scan_timestamp < ?1\nORDER BY id ASC\nLIMIT ?2)",
          {cutoff, chunk_rows});
    }();
    ++out.statements;
    if (!n) {
      obs::warn(kTarget, "retention sweep delete failed: " + n.error());
      out.failed = true;
      break;
    }
    out.deleted += *n;
    if (*n == 0 || out.deleted >= cap) break;
    if (!sleeper.sleep_for(kChunkPause)) break;
  }
  if (out.deleted == 0) {
    if (!out.failed) obs::debug(kTarget, "retention sweep: nothing to prune", {{"cutoff", cutoff}});
    return out;
  }
  // Rows a failing chunk left behind stay deleted, so they are counted too.
  const auto elapsed = clock.monotonic() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  static const bool described = [] {
    obs::metrics().describe("tarnwell_retention_rows_deleted_total",
                            "Findings deleted by the retention sweep");
    obs::metrics().describe("tarnwell_retention_sweep_seconds",
                            "Duration of retention sweeps that deleted rows");
    return true;
  }();
  (void)described;
  obs::metrics().counter_inc("tarnwell_retention_rows_deleted_total", {}, static_cast<double>(out.deleted));
  obs::metrics().observe("tarnwell_retention_sweep_seconds", {},
                         std::chrono::duration<double>(elapsed).count());
  obs::info(kTarget, "retention sweep completed",
            {{"deleted", std::to_string(out.deleted)}, {"ms", std::to_string(ms)}, {"cutoff", cutoff}});
  return out;
}

void retention_sweep_task(std::shared_ptr<AppState> state, RetentionSettings s, const util::Clock& clock,
                          RetentionSleeper& sleeper) {
  if (!sleeper.sleep_for(kWarmUp)) return;
  const auto period = std::chrono::seconds(std::min<std::uint64_t>(s.interval_secs, 1ULL << 40));
  // The first tick is due at once and only starts the ticker.
  auto next = clock.monotonic() + period;
  for (;;) {
    const auto now = clock.monotonic();
    if (now < next && !sleeper.sleep_for(next - now)) return;
    const auto served = clock.monotonic();
    (void)run_retention_sweep(*state, s.days, s.chunk_rows, clock, sleeper);
    // A late tick sets the next one a full period after it was served:
    // missed ticks are never made up in a burst.
    next = served > next ? served + period : next + period;
  }
}

void start_findings_retention(std::shared_ptr<AppState> state) {
  auto s = retention_settings_from_env();
  if (!s) {
    obs::info(kTarget, "Findings retention disabled (TARNWELL_FINDINGS_RETENTION_DAYS=0)");
    return;
  }
  obs::info(kTarget, "Findings retention task starting",
            {{"retention_days", std::to_string(s->days)},
             {"interval_secs", std::to_string(s->interval_secs)},
             {"chunk", std::to_string(s->chunk_rows)}});
  std::lock_guard lk(g_task_mu);
  if (g_task) return;
  g_task = std::make_unique<RunningTask>();
  RunningTask* task = g_task.get();
  task->thread = std::thread([state = std::move(state), settings = *s, task] {
    retention_sweep_task(state, settings, util::system_clock(), task->sleeper);
  });
}

void stop_findings_retention() {
  std::unique_ptr<RunningTask> task;
  {
    std::lock_guard lk(g_task_mu);
    task = std::move(g_task);
  }
  if (!task) return;
  task->sleeper.stop();
  if (task->thread.joinable()) task->thread.join();
}

}  // namespace tarnwell::server::handlers
