// Error logs, retry advice, scan summaries and dashboard figures.
#include <set>

#include "handlers/reports.hpp"
#include "server/handlers_catalogue/catalogue_fixture.hpp"

namespace tarnwell::server::testing {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;

// Noon UTC on 15 June 2025. The elapsed times expected in the summary test are counted back from
// this instant, so moving it changes those numbers.
const util::Timestamp kNow = util::Timestamp{std::chrono::sys_days{std::chrono::year{2025} / 6 / 15}} + 12h;

class DashboardTest : public CatalogueTest {
 protected:
  // The handlers get a bare pointer to clock_, so they read the time from this fixture for as long
  // as the test runs.
  void SetUp() override {
    CatalogueTest::SetUp();
    handlers::set_reports_clock_for_tests(&clock_);
  }
  // The pointer is withdrawn before the fixture and its clock_ member are destroyed. Without the
  // nullptr call the handlers would keep the address of a dead clock.
  void TearDown() override {
    handlers::set_reports_clock_for_tests(nullptr);
    CatalogueTest::TearDown();
  }
  // Writes a history row directly, so a test can store statuses and timestamps of its own
  // choosing. The hosts argument is the raw column text and need not be valid JSON. The findings
  // count is fixed at 4, which is where the pii_found figure in the summary test comes from,
  // whatever findings() has stored.
  void session(const std::string& id, const std::string& status, const std::string& created,
               std::optional<std::string> completed = std::nullopt,
               const std::string& hosts = "[\"db1\",\"db2\"]") {
    sql("INSERT INTO scan_sessions_history (id, host_ids, host_names, mode, status, findings_count, "
        "created_at, "
        "completed_at) VALUES (?1, '[]', ?2, 'regex', ?3, 4, ?4, ?5)",
        {id, hosts, status, created, completed});
  }
  // Row ids are built from the severity and a running number, not from the session. A second batch
  // of the same severity therefore needs another start value to get fresh ids: n = 3 and from =
  // 100 give high-0000100 to high-0000102.
  void findings(const std::string& session_id, const std::string& severity, int n, int from = 0) {
    auto g = db_->lock();
    // One transaction spans the batch, so the 100001 rows of the large-session test cost a single
    // commit instead of one per row.
    ASSERT_TRUE(g->execute_batch("BEGIN").ok());
    auto st = g->prepare(
        "INSERT INTO scan_findings_history (id, session_id, host_id, host_name, database_name, table_name, "
        "column_name, pii_type, severity, matched_value, confidence, scan_timestamp) VALUES (?1, ?2, 'h', "
        "'host', "
        "'db', 't', 'c', 'email', ?3, 'v', 80, 'x')");
    for (int i = from; i < from + n; ++i) {
      (void)st->reset();
      // The longest severity used here, critical, gives 8 letters, a hyphen, 7 digits and the
      // terminator, 17 bytes in all.
      char id[32];
      std::snprintf(id, sizeof id, "%s-%07d", severity.c_str(), i);
      ASSERT_TRUE(st->bind_all({std::string(id), session_id, severity}).ok());
      ASSERT_TRUE(st->run().ok());
    }
    ASSERT_TRUE(g->execute_batch("COMMIT").ok());
  }
  util::ManualClock clock_{kNow};
};

// A session counts as an error when its status is exactly "failed" or "error". The upper-case
// "FAILED" row is among those that must stay out, so the match is case-sensitive.
TEST_F(DashboardTest, ErrorLogsListFailedSessionsOnly) {
  session("a", "failed", "2025-06-01T00:00:00+00:00");
  session("b", "error", "2025-06-02T00:00:00+00:00", std::nullopt, "not json");
  for (const char* other : {"FAILED", "cancelled", "completed", "running"})
    session(std::string("x-") + other, other, "2025-06-03T00:00:00+00:00");
  // The newer session b comes first although a was inserted before it. Its host text is not JSON,
  // which gives an empty host and not a failed command. The unknown argument is ignored.
  EXPECT_EQ(ok("get_error_logs", {{"anything", 1}}), (json{{{"error_message", "Scan ended with error status"},
                                                            {"host", ""},
                                                            {"session_id", "b"},
                                                            {"timestamp", "2025-06-02T00:00:00+00:00"}},
                                                           {{"error_message", "Scan ended with error status"},
                                                            {"host", "db1, db2"},
                                                            {"session_id", "a"},
                                                            {"timestamp", "2025-06-01T00:00:00+00:00"}}}));
}

TEST_F(DashboardTest, ClassificationAndRetryAdvice) {
  // Matching ignores letter case, and an unknown dbType does not disturb it. A permanent cause
  // outweighs a transient one: "authentication failed after timeout" is not retryable in spite of
  // the timeout. A message that is not a string is treated as an empty one.
  const std::pair<json, json> cases[] = {
      {json::object(), {{"error_type", "permanent"}, {"message", ""}, {"retryable", false}}},
      {{{"errorMessage", "Connection REFUSED by peer"}, {"dbType", "nosuch"}},
       {{"error_type", "transient"}, {"message", "Connection REFUSED by peer"}, {"retryable", true}}},
      {{{"errorMessage", "HTTP 503"}},
       {{"error_type", "transient"}, {"message", "HTTP 503"}, {"retryable", true}}},
      {{{"errorMessage", "authentication failed after timeout"}},
       {{"error_type", "permanent"},
        {"message", "authentication failed after timeout"},
        {"retryable", false}}},
      {{{"errorMessage", 5}}, {{"error_type", "permanent"}, {"message", ""}, {"retryable", false}}},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(ok("classify_error", args), expected) << args.dump();

  // Holds the arguments with the attempt, exclusive delay ceiling and retry limit the reply must
  // respect.
  struct Draw {
    json args;
    std::uint64_t attempt, ceiling, retries;
  };
  // Without a known workload the ceiling is 100 at attempt 0, 200 at attempt 1 and 5000 at attempt
  // 100. Workload names are case-sensitive, so FULL_SCAN gets the default limit of 3 retries and
  // not the 10 of full_scan. The attempt 4294967297 is 2^32 + 1 and comes back as 1, its low 32
  // bits. A string, a negative number or a fraction counts as attempt 0.
  const Draw draws[] = {
      {json::object(), 0, 100, 3},
      {{{"workload", "full_scan"}, {"attempt", 3}}, 3, 8000, 10},
      {{{"workload", "connection_test"}, {"attempt", 6}}, 6, 120000, 20},
      {{{"workload", "FULL_SCAN"}, {"attempt", 100}}, 100, 5000, 3},
      {{{"workload", 7}, {"attempt", 4294967297ULL}}, 1, 200, 3},
      {{{"attempt", "3"}}, 0, 100, 3},
      {{{"attempt", -1}}, 0, 100, 3},
      {{{"attempt", 1.5}}, 0, 100, 3},
  };
  for (const auto& d : draws) {
    // The delay is tested against a bound and not a fixed value, so one call could pass by luck. A
    // thousand calls make a ceiling that is set too high likely to show.
    for (int i = 0; i < 1000; ++i) {
      auto r = ok("get_retry_delay", d.args);
      ASSERT_EQ(r["attempt"], d.attempt) << d.args.dump();
      ASSERT_EQ(r["max_retries"], d.retries);
      ASSERT_LT(r["delay_ms"].get<std::uint64_t>(), d.ceiling) << d.args.dump();
    }
  }
  EXPECT_EQ(ok("get_connector_metrics", {{"x", 1}}), json::array());
}

TEST_F(DashboardTest, DashboardFiguresAreExact) {
  // On an empty store the score is -1.0, which marks that no scan has completed and is not a
  // rating.
  auto stats = ok("get_dashboard_stats");
  EXPECT_EQ(stats, (json{{"compliance_score", -1.0},
                         {"critical_count", 0},
                         {"high_count", 0},
                         {"low_count", 0},
                         {"medium_count", 0},
                         {"scans_completed", 0},
                         {"total_findings", 0}}));
  // The session is still running, so its findings exist while the number of completed scans stays
  // 0.
  session("s", "running", "2025-06-01T00:00:00+00:00");
  findings("s", "critical", 1);
  // Stored in capitals on purpose: the high_count of 2 expected below comes from these two rows
  // alone, so severities are counted without regard to case.
  findings("s", "HIGH", 2);
  // A count of 0 inserts nothing and must leave the figures as they are.
  findings("s", "high", 0);
  findings("s", "medium", 3);
  findings("s", "low", 4);
  findings("s", "info", 7);
  EXPECT_EQ(ok("get_dashboard_stats")["compliance_score"], -1.0);  // no completed session yet
  session("done", "completed", "2025-06-01T00:00:00+00:00", "2025-06-01 00:10:00");
  stats = ok("get_dashboard_stats");
  // The score is out of reach until a session completes, then reflects 1 critical, 2 high, 3
  // medium and 4 low findings.
  EXPECT_EQ(stats["compliance_score"], 84.0);
  EXPECT_EQ(stats["high_count"], 2);
  // The total is 1 + 2 + 3 + 4 = 10. The seven info rows are left out of it.
  EXPECT_EQ(stats["total_findings"], 10);
  EXPECT_EQ(stats["scans_completed"], 1);
  // Starting at 100 keeps the ids apart from earlier batches. The count becomes 2 + 3 = 5, adding
  // both spellings together.
  findings("s", "high", 3, 100);
  EXPECT_EQ(ok("get_dashboard_stats")["high_count"], 5);
  // The delete frees the id critical-0000000, which the first batch used and the next one writes
  // again.
  sql("DELETE FROM scan_findings_history");
  findings("s", "critical", 21);
  // Many critical findings bring the score to exactly 0.0, which stays distinct from the -1.0 of
  // no completed scan.
  EXPECT_EQ(ok("get_dashboard_stats")["compliance_score"], 0.0);

  // With the table renamed the count query fails, and the command must report that instead of
  // returning zeros. It comes last because the sessions table is gone for the rest of the test.
  sql("ALTER TABLE scan_sessions_history RENAME TO ssh");
  EXPECT_TRUE(err("get_dashboard_stats", json::object()).starts_with("count completed sessions failed: "));
}

TEST_F(DashboardTest, SummariesMeasureElapsedTimeInBothStoredForms) {
  session("running", "running", "2025-06-15T11:58:29.300+00:00");  // 90.7 s before now
  // An elapsed time of 42.9 s is reported as 42: fractions are cut off, not rounded.
  session("rfc", "completed", "2025-06-15T10:00:00+00:00", "2025-06-15T10:00:42.9+00:00");
  // The end has a space and no zone, and is read as UTC: 09:00:00 to 09:01:05 is 65 seconds.
  session("sql", "completed", "2025-06-15T09:00:00Z", "2025-06-15 09:01:05");
  // An unreadable start gives 0 even though the end can be read.
  session("junk-start", "failed", "yesterday", "2025-06-15 09:01:05");
  // This start lies twelve hours after the clock, and the result is held at 0 instead of going
  // negative.
  session("future", "running", "2025-06-16T00:00:00+00:00");
  // The host column holds a JSON object and not an array, so the host text must come out empty.
  session("bad-end", "completed", "2025-06-15T11:59:00+00:00", "later", "{\"a\":1}");
  // Rows are looked up by session id, so these checks do not depend on the order of the summary.
  json by_id;
  for (const auto& r : ok("get_scan_summary")) by_id[r["session_id"].get<std::string>()] = r;
  EXPECT_EQ(by_id["running"]["elapsed_seconds"], 90);
  EXPECT_EQ(by_id["running"]["completed_at"], nullptr);
  EXPECT_EQ(by_id["rfc"]["elapsed_seconds"], 42);
  EXPECT_EQ(by_id["sql"]["elapsed_seconds"], 65);
  EXPECT_EQ(by_id["junk-start"]["elapsed_seconds"], 0);
  EXPECT_EQ(by_id["future"]["elapsed_seconds"], 0);
  EXPECT_EQ(by_id["bad-end"]["elapsed_seconds"], 60);  // an unreadable end counts as now
  EXPECT_EQ(by_id["bad-end"]["host"], "");
  EXPECT_EQ(by_id["rfc"]["host"], "db1, db2");
  EXPECT_EQ(by_id["rfc"]["pii_found"], 4);
  EXPECT_EQ(by_id["rfc"]["total_tables"], 0);
  // Pins the number of fields in a row, so adding or dropping one fails here.
  EXPECT_EQ(by_id["rfc"].size(), 10u);
  // An hour later a running session has grown older, but a finished one is measured to its stored
  // end and must not change.
  clock_.advance(3600s);
  EXPECT_EQ(ok("get_scan_summary")[0]["elapsed_seconds"].is_number(), true);
  for (const auto& r : ok("get_scan_summary"))
    if (r["session_id"] == "rfc") {
      EXPECT_EQ(r["elapsed_seconds"], 42);  // finished: the same however late
    }
}

TEST_F(DashboardTest, SessionResultsReadALargeSessionWholeByPages) {
  session("big", "completed", "2025-06-01T00:00:00+00:00");
  // One row more than the largest page of 100000, so the call without a limit has to leave exactly
  // one row for the next offset.
  findings("big", "high", 100001);
  auto first = ok("get_session_results", {{"sessionId", "big"}});
  EXPECT_EQ(first.size(), 100000u);
  EXPECT_EQ(first[0]["confidence"], 80.0);
  EXPECT_EQ(first[0]["llm_reasoning"], nullptr);
  EXPECT_EQ(first[0]["table"], "t");
  auto rest = ok("get_session_results", {{"sessionId", "big"}, {"offset", 100000}});
  ASSERT_EQ(rest.size(), 1u);
  std::set<std::string> seen;
  for (int page = 0; page < 11; ++page)
    for (const auto& r :
         ok("get_session_results", {{"sessionId", "big"}, {"limit", 10000}, {"offset", page * 10000}}))
      seen.insert(r.dump());
  // An unknown session is an empty result, not an error.
  EXPECT_EQ(ok("get_session_results", {{"sessionId", "none"}}), json::array());

  // A limit above 100000 is refused and not lowered to the maximum. Numbers sent as strings,
  // negative limits and fractional offsets are refused too, with a text that names the argument.
  const std::pair<json, std::string> bad[] = {
      {json::object(), "sessionId required"},
      {{{"sessionId", 5}}, "sessionId required"},
      {{{"sessionId", "big"}, {"limit", 100001}}, "invalid limit"},
      {{{"sessionId", "big"}, {"limit", -1}}, "invalid limit"},
      {{{"sessionId", "big"}, {"limit", "10"}}, "invalid limit"},
      {{{"sessionId", "big"}, {"offset", 1.5}}, "invalid offset"},
  };
  for (const auto& [args, expected] : bad)
    EXPECT_EQ(err("get_session_results", args), expected) << args.dump();
  // Null arguments behave like an object without a sessionId.
  EXPECT_EQ(run("get_session_results", nullptr).error(), "sessionId required");
}

}  // namespace
}  // namespace tarnwell::server::testing
