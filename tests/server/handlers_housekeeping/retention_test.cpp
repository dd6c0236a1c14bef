// The findings-retention sweep driven by a manual clock and a recording
// sleeper, so the warm-up, the ticker and the pauses take no real time.
#include "handlers/retention.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "http/service.hpp"
#include "observability/metrics.hpp"
#include "server/handlers_catalogue/catalogue_fixture.hpp"
#include "server/server_test_support.hpp"

namespace tarnwell::server::testing {
namespace {
using namespace std::chrono_literals;
using handlers::RetentionSettings;

// Advances the clock by every requested sleep and stops after `budget`
// sleeps; a hook may run before each sleep returns.
class RecordingSleeper final : public handlers::RetentionSleeper {
 public:
  RecordingSleeper(util::ManualClock& clock, int budget) : clock_(clock), budget_(budget) {}
  bool sleep_for(std::chrono::nanoseconds d) override {
    if (budget_-- <= 0) return false;
    sleeps.push_back(d);
    clock_.advance(d);
    if (on_sleep) on_sleep();
    return true;
  }
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void()> on_sleep;

 private:
  util::ManualClock& clock_;
  int budget_;
};

const util::Timestamp kNow = util::Timestamp{std::chrono::sys_days{std::chrono::year{2025} / 6 / 15}} + 10h;

class RetentionTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    auto g = db_->lock();
    ASSERT_TRUE(g->execute("INSERT INTO scan_sessions_history (id, host_ids, mode, status, created_at) "
                           "VALUES ('s1', '[]', 'regex', 'completed', '2020-01-01T00:00:00+00:00')")
                    .ok());
    ASSERT_TRUE(g->execute("INSERT INTO scan_table_inventory (session_id, host_id, host_name, database_name, "
                           "table_name, finding_count, scanned_at) VALUES ('s1', 'h', 'h', 'd', 't', 1, 'x')")
                    .ok());
  }
  // `n` findings scanned at `when`, with ids that interleave with others.
  void findings(int n, const std::string& when, const std::string& prefix) {
    auto g = db_->lock();
    ASSERT_TRUE(g->execute_batch("BEGIN").ok());
    auto st = g->prepare(
        "INSERT INTO scan_findings_history (id, session_id, host_id, host_name, database_name, table_name, "
        "column_name, pii_type, matched_value, scan_timestamp) VALUES (?1, 's1', 'h', 'h', 'd', 't', 'c', "
        "'email', 'v', ?2)");
    ASSERT_TRUE(st.ok());
    for (int i = 0; i < n; ++i) {
      (void)st->reset();
      ASSERT_TRUE(st->bind_all({std::to_string(i % 10) + prefix + std::to_string(i), when}).ok());
      ASSERT_TRUE(st->run().ok());
    }
    ASSERT_TRUE(g->execute_batch("COMMIT").ok());
  }
  double deleted_metric() {
    return observability::metrics().value("tarnwell_retention_rows_deleted_total", {});
  }
  std::uint64_t sweep_samples() {
    return observability::metrics().observations("tarnwell_retention_sweep_seconds", {});
  }
};

TEST(RetentionSettingsFromEnv, UnusableValuesTakeTheirDefaults) {
  struct Case {
    std::optional<std::string> days, interval, chunk;
    std::optional<RetentionSettings> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, RetentionSettings{90, 3600, 5000}},
      {"", "", "", RetentionSettings{90, 3600, 5000}},
      {"abc", "abc", "abc", RetentionSettings{90, 3600, 5000}},
      {"-5", "-60", "-100", RetentionSettings{90, 3600, 5000}},
      {"0", "1", "1", std::nullopt},
      {"-0", std::nullopt, std::nullopt, std::nullopt},
      {"+30", "59", "99", RetentionSettings{30, 3600, 5000}},
      {" 30", "60", "100", RetentionSettings{90, 60, 100}},
      {"99999999999999", "100", "101", RetentionSettings{99999999999999, 100, 101}},
      {"99999999999999999999", std::nullopt, std::nullopt, RetentionSettings{90, 3600, 5000}},
  };
  for (const auto& c : cases) {
    ScopedEnv a("TARNWELL_FINDINGS_RETENTION_DAYS", c.days),
        b("TARNWELL_RETENTION_INTERVAL_SECS", c.interval), d("TARNWELL_RETENTION_CHUNK_ROWS", c.chunk);
    auto got = handlers::retention_settings_from_env();
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.days.value_or("-");
    if (got) {
      EXPECT_EQ(got->days, c.want->days) << c.days.value_or("-");
      EXPECT_EQ(got->interval_secs, c.want->interval_secs);
      EXPECT_EQ(got->chunk_rows, c.want->chunk_rows);
    }
  }
}

TEST(RetentionCutoff, IsWrittenAsTheWriterStoresTimesAndSurvivesHugeAges) {
  EXPECT_EQ(handlers::retention_cutoff(kNow, 30), "2025-05-16T10:00:00+00:00");
  EXPECT_EQ(handlers::retention_cutoff(kNow + 123456us, 1), "2025-06-14T10:00:00.123456+00:00");
  for (std::int64_t days : {std::int64_t{99999999999999}, std::numeric_limits<std::int64_t>::max()})
    EXPECT_EQ(handlers::retention_cutoff(kNow, days), "0001-01-01T00:00:00+00:00");
}

TEST_F(RetentionTest, ChunksDeleteExactlyTheExpiredRowsAndCountThemOnce) {
  findings(12000, "2025-01-01T00:00:00+00:00", "old");
  findings(300, "2025-06-10T00:00:00+00:00", "new");
  findings(1, handlers::retention_cutoff(kNow, 90), "edge");  // at the cutoff: kept
  util::ManualClock clock(kNow);
  RecordingSleeper sleeper(clock, 100);
  const double before = deleted_metric();
  const auto samples = sweep_samples();

  auto out = handlers::run_retention_sweep(*state_, 90, 5000, clock, sleeper);
  EXPECT_EQ(out.deleted, 12000);
  // Statements that take no time grow fourfold up to the chunk size: 100,
  // 400, 1600, 5000, the last 4900, then the one that finds nothing.
  EXPECT_EQ(out.statements, 6);
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(sleeper.sleeps, (std::vector<std::chrono::nanoseconds>(5, 20ms)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_findings_history"), 301);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_findings_history WHERE id LIKE '%edge%'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_sessions_history"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_table_inventory"), 1);
  EXPECT_EQ(deleted_metric() - before, 12000);
  EXPECT_EQ(sweep_samples() - samples, 1u);
  // The exposition with the sweep's series still passes promtool.
  http::install_http_metrics();  // the commands the fixture ran are in the registry too
  auto text = (dir_ / "metrics.txt").string();
  std::ofstream(text) << observability::metrics().render_prometheus();
  EXPECT_EQ(std::system(("/usr/bin/promtool check metrics < " + text + " > " + text + ".out 2>&1").c_str()),
            0)
      << std::ifstream(text + ".out").rdbuf();
  EXPECT_NE(observability::metrics().render_prometheus().find("tarnwell_retention_rows_deleted_total"),
            std::string::npos);

  // Nothing left to prune: no metric moves.
  util::ManualClock same_now(kNow);
  auto again = handlers::run_retention_sweep(*state_, 90, 5000, same_now, sleeper);
  EXPECT_EQ(again.deleted, 0);
  EXPECT_EQ(deleted_metric() - before, 12000);
  EXPECT_EQ(sweep_samples() - samples, 1u);
}

TEST_F(RetentionTest, OneSweepStopsAtTwoHundredChunksAndAFailedChunkStillCounts) {
  findings(50000, "2024-01-01T00:00:00+00:00", "x");
  util::ManualClock clock(kNow);
  RecordingSleeper sleeper(clock, 1000);
  auto out = handlers::run_retention_sweep(*state_, 90, 100, clock, sleeper);
  EXPECT_EQ(out.statements, 200);
  EXPECT_EQ(out.deleted, 20000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_findings_history"), 30000);

  // The third chunk fails: the two before it stay deleted and are counted.
  const double before = deleted_metric();
  int pauses = 0;
  sleeper.on_sleep = [&] {
    if (++pauses == 2) {
      auto g = db_->lock();
      ASSERT_TRUE(g->execute_batch("CREATE TRIGGER refuse BEFORE DELETE ON scan_findings_history "
                                   "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END")
                      .ok());
    }
  };
  auto failed = handlers::run_retention_sweep(*state_, 90, 100, clock, sleeper);
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.deleted, 200);
  EXPECT_EQ(deleted_metric() - before, 200);
}

TEST_F(RetentionTest, TheTaskWarmsUpSkipsTheFirstTickAndNeverBurstsAfterALateOne) {
  findings(10, "2024-01-01T00:00:00+00:00", "x");
  util::ManualClock clock(kNow);
  RecordingSleeper sleeper(clock, 5);
  // The first sweep outlasts a whole period (150 s against 100 s).
  bool slowed = false;
  sleeper.on_sleep = [&] {
    if (sleeper.sleeps.back() == 20ms && !slowed) {
      slowed = true;
      clock.advance(150s);
    }
  };
  handlers::retention_sweep_task(state_, RetentionSettings{90, 100, 100}, clock, sleeper);
  // Warm-up; the immediate first tick is skipped, so the first sweep waits a
  // period; its one pause; then the late tick is served at once and the next
  // comes a full period after it: no burst of missed ticks.
  EXPECT_EQ(sleeper.sleeps, (std::vector<std::chrono::nanoseconds>{60s, 100s, 20ms, 100s, 100s}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_findings_history"), 0);
}

TEST(RetentionStatementSizer, AimsEachStatementAtTheHoldTargetWithinTheChunkSize) {
  struct Step {
    std::int64_t deleted;
    std::chrono::nanoseconds hold;
    std::int64_t next;  // the row limit it leads to
  };
  struct Case {
    const char* what;
    std::int64_t chunk_rows;
    std::int64_t first;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"quick statements grow fourfold up to the chunk size",
       5000,
       100,
       {{100, 0ms, 400}, {400, 1ms, 1600}, {1600, 2ms, 5000}, {5000, 10ms, 5000}}},
      {"a slow store is left at once",
       5000,
       100,
       {{100, 4ms, 400}, {400, 16ms, 1000}, {1000, 400ms, 100}, {100, 40ms, 100}}},
      {"never below the floor, even when one row is too slow", 5000, 100, {{100, 10s, 10}, {10, 10s, 10}}},
      {"a statement that deleted nothing changes nothing", 5000, 100, {{0, 10s, 100}}},
      {"a chunk size below the first size caps it", 150, 100, {{100, 0ms, 150}, {150, 1ms, 150}}},
      {"a short tail is judged by the rows it deleted", 5000, 100, {{100, 1ms, 400}, {7, 14ms, 20}}},
  };
  for (const auto& c : cases) {
    handlers::StatementSizer sizer(c.chunk_rows);
    EXPECT_EQ(sizer.next_rows(), c.first) << c.what;
    for (const auto& s : c.steps) {
      sizer.record(s.deleted, s.hold);
      EXPECT_EQ(sizer.next_rows(), s.next) << c.what << " after " << s.deleted << " rows";
    }
  }
}

// Makes every deleted finding cost `per_row` of the sweep's clock, so a
// statement's hold is known exactly: a trigger calls a function that moves
// the manual clock. Rows are counted per statement (the sleeper's pauses
// separate the statements).
struct SlowDeletes {
  SlowDeletes(util::ManualClock* c, std::chrono::nanoseconds cost) : clock(c), per_row(cost) {}
  util::ManualClock* clock;
  std::chrono::nanoseconds per_row;
  std::int64_t rows_since_pause = 0;
  std::vector<std::int64_t> statement_rows;

  static void tick(sqlite3_context* ctx, int, sqlite3_value**) {
    auto* self = static_cast<SlowDeletes*>(sqlite3_user_data(ctx));
    self->clock->advance(self->per_row);
    ++self->rows_since_pause;
    sqlite3_result_null(ctx);
  }
  void install(storage::Database& db) {
    auto g = db.lock();
    ASSERT_EQ(
        sqlite3_create_function(g->raw(), "tick", 0, SQLITE_UTF8, this, &SlowDeletes::tick, nullptr, nullptr),
        SQLITE_OK);
    ASSERT_TRUE(
        g->execute_batch("CREATE TEMP TRIGGER slow_delete BEFORE DELETE ON main.scan_findings_history "
                         "BEGIN SELECT tick(); END")
            .ok());
  }
  void pause() {
    statement_rows.push_back(rows_since_pause);
    rows_since_pause = 0;
  }
};

TEST_F(RetentionTest, EachStatementHoldsTheLockAboutTheTargetAndAdaptsWhenTheStoreSlows) {
  findings(12000, "2025-01-01T00:00:00+00:00", "old");
  util::ManualClock clock(kNow);
  RecordingSleeper sleeper(clock, 1000);
  SlowDeletes slow(&clock, 200us);
  slow.install(*db_);
  std::size_t slowed_at = 0;
  sleeper.on_sleep = [&] {
    slow.pause();
    // Half-way the store becomes five times slower per row.
    if (slowed_at == 0 && count("SELECT COUNT(*) FROM scan_findings_history") <= 6000) {
      slow.per_row = 1ms;
      slowed_at = slow.statement_rows.size();
    }
  };
  const double before = deleted_metric();
  auto out = handlers::run_retention_sweep(*state_, 90, 5000, clock, sleeper);
  slow.pause();
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.deleted, 12000);
  EXPECT_EQ(deleted_metric() - before, 12000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_findings_history"), 0);
  ASSERT_GT(slowed_at, 0u);
  EXPECT_LT(out.statements, 200);
  // A statement's hold is its rows times the cost per row at the time; only
  // the first one after the slow-down may overshoot, and then only once.
  for (std::size_t i = 0; i < slow.statement_rows.size(); ++i) {
    const auto cost = i < slowed_at ? 200us : 1ms;
    const auto hold = slow.statement_rows[i] * cost;
    if (i == slowed_at)
      EXPECT_LE(hold, 250ms) << "statement " << i;
    else
      EXPECT_LE(hold, 50ms) << "statement " << i << " deleted " << slow.statement_rows[i];
  }
  EXPECT_GE(out.longest_hold, 40ms);
  EXPECT_LE(out.longest_hold, 250ms);
}

TEST_F(RetentionTest, TheTaskKeepsWhatOneSweepLearntForTheNext) {
  findings(3000, "2024-01-01T00:00:00+00:00", "x");
  util::ManualClock clock(kNow);
  SlowDeletes slow(&clock, 1ms);
  slow.install(*db_);
  RecordingSleeper sleeper(clock, 1000);
  handlers::StatementSizer sizer(5000);
  sleeper.on_sleep = [&] { slow.pause(); };
  auto first = handlers::run_retention_sweep(*state_, 90, sizer, clock, sleeper);
  EXPECT_EQ(first.deleted, 3000);
  EXPECT_EQ(sizer.next_rows(), 40);
  // The next sweep starts at the size the last one ended with.
  findings(100, "2024-01-01T00:00:00+00:00", "y");
  slow.statement_rows.clear();
  auto second = handlers::run_retention_sweep(*state_, 90, sizer, clock, sleeper);
  slow.pause();
  EXPECT_EQ(second.deleted, 100);
  ASSERT_FALSE(slow.statement_rows.empty());
  EXPECT_EQ(slow.statement_rows.front(), 40);
}

TEST_F(RetentionTest, WithoutItsIndexTheSweepStillDeletesTheExpiredRows) {
  findings(1200, "2025-01-01T00:00:00+00:00", "old");
  findings(30, "2025-06-10T00:00:00+00:00", "new");
  ASSERT_TRUE(db_->lock()->execute_batch("DROP INDEX idx_findings_history_scan_timestamp").ok());
  util::ManualClock clock(kNow);
  RecordingSleeper sleeper(clock, 100);
  const double before = deleted_metric();
  auto out = handlers::run_retention_sweep(*state_, 90, 5000, clock, sleeper);
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.deleted, 1200);
  EXPECT_EQ(deleted_metric() - before, 1200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_findings_history"), 30);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_findings_history WHERE id LIKE '%new%'"), 30);
}

}  // namespace
}  // namespace tarnwell::server::testing
