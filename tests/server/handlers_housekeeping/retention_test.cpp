// The findings-retention sweep driven by a manual clock and a recording
// sleeper, so the warm-up, the ticker and the pauses take no real time.
#include "handlers/retention.hpp"
#include "http/service.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>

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
  EXPECT_EQ(out.statements, 4);  // 5000, 5000, 2000, then the one that finds nothing
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(sleeper.sleeps, (std::vector<std::chrono::nanoseconds>{20ms, 20ms, 20ms}));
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
  EXPECT_EQ(std::system(("/usr/bin/promtool check metrics < " + text + " > " + text + ".out 2>&1").c_str()), 0)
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

}  // namespace
}  // namespace tarnwell::server::testing
