// The scan schedule: settings, status in the local time zone at fixed
// instants, and the run-now request with its event.
#include "handlers/scheduler.hpp"

#include <time.h>

#include "server/handlers_catalogue/catalogue_fixture.hpp"

namespace tarnwell::server::testing {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;

// Sets TZ for the life of the object.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

util::Timestamp utc(int y, unsigned m, unsigned d, std::chrono::nanoseconds t) {
  return util::Timestamp{std::chrono::sys_days{std::chrono::year{y} / m / d}} + t;
}

models::SchedulerConfig active(std::string time, std::string frequency = "daily",
                               std::vector<std::string> days = {}) {
  auto c = handlers::default_scheduler_config();
  c.is_active = true;
  c.scan_time = std::move(time);
  c.frequency = std::move(frequency);
  c.days_of_week = std::move(days);
  return c;
}

json status_at(const models::SchedulerConfig& c, util::Timestamp now) {
  util::ManualClock clock(now);
  return handlers::scheduler_status(c, clock);
}

TEST(SchedulerStatus, NextRunAndCountdownAtFixedInstants) {
  ScopedZone zone("UTC");
  struct Case {
    models::SchedulerConfig config;
    util::Timestamp now;
    json next_run, countdown;
  };
  // 2025-06-02 is a Monday.
  const Case cases[] = {
      {active("02:00"), utc(2025, 6, 2, 1h + 59min + 30s), "2025-06-02T02:00:00+00:00", "0m"},
      {active("02:00"), utc(2025, 6, 2, 2h + 400ms), "2025-06-03T02:00:00+00:00", "23h 59m"},
      {active("03:00"), utc(2025, 6, 2, 2h + 1s), "2025-06-02T03:00:00+00:00", "59m"},
      {active("03:00"), utc(2025, 6, 2, 2h), "2025-06-02T03:00:00+00:00", "1h 0m"},
      {active("04:05", "weekly", {"Mon"}), utc(2025, 6, 1, 2h), "2025-06-02T04:05:00+00:00", "26h 5m"},
      {active("02:00", "weekly", {"Mon"}), utc(2025, 6, 2, 3h), "2025-06-09T02:00:00+00:00", "167h 0m"},
      {active("02:00", "custom", {"monday", "Wed"}), utc(2025, 6, 2, 3h), "2025-06-04T02:00:00+00:00",
       "47h 0m"},
      {active("02:00", "weekly", {"monday"}), utc(2025, 6, 2, 3h), "2025-06-03T02:00:00+00:00", "23h 0m"},
      {active("02:00", "monthly", {"Tue"}), utc(2025, 6, 2, 1h), "2025-06-02T02:00:00+00:00", "1h 0m"},
      {active("7"), utc(2025, 6, 2, 1h), "2025-06-02T07:00:00+00:00", "6h 0m"},
      {active("x:15"), utc(2025, 6, 2, 1h), "2025-06-02T02:15:00+00:00", "1h 15m"},
      {active("+7:+5"), utc(2025, 6, 2, 1h), "2025-06-02T07:05:00+00:00", "6h 5m"},
      {active("24:00"), utc(2025, 6, 2, 1h), nullptr, nullptr},
      {active("02:60"), utc(2025, 6, 2, 1h), nullptr, nullptr},
      {handlers::default_scheduler_config(), utc(2025, 6, 2, 1h), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto s = status_at(c.config, c.now);
    EXPECT_EQ(s["next_run"], c.next_run) << c.config.scan_time << " " << c.config.frequency;
    EXPECT_EQ(s["next_run_countdown"], c.countdown) << c.config.scan_time << " " << c.config.frequency;
  }
  auto s = status_at(active("02:00", "weekly", {"Mon", "bogus"}), utc(2025, 6, 2, 1h));
  EXPECT_EQ(s["days_of_week"], (json{"Mon", "bogus"}));
  EXPECT_EQ(s.size(), 8u);
}

TEST(SchedulerStatus, LocalZonesAndDaylightSavingDaysAreSkipped) {
  {
    ScopedZone zone("Asia/Kolkata");
    // 00:00 UTC is 05:30 local.
    auto s = status_at(active("06:00"), utc(2025, 6, 2, 0h));
    EXPECT_EQ(s["next_run"], "2025-06-02T06:00:00+05:30");
    EXPECT_EQ(s["next_run_countdown"], "30m");
  }
  ScopedZone zone("Europe/Berlin");
  // 2025-03-30: 02:30 does not exist (clocks jump from 02:00 to 03:00).
  auto gap = status_at(active("02:30"), utc(2025, 3, 29, 23h));  // 00:00 local on the 30th
  EXPECT_EQ(gap["next_run"], "2025-03-31T02:30:00+02:00");
  // 2025-10-26: 02:30 happens twice (clocks fall back from 03:00 to 02:00).
  auto overlap = status_at(active("02:30"), utc(2025, 10, 25, 22h));  // 00:00 local on the 26th
  EXPECT_EQ(overlap["next_run"], "2025-10-27T02:30:00+01:00");
  auto normal = status_at(active("02:30"), utc(2025, 7, 1, 0h));
  EXPECT_EQ(normal["next_run"], "2025-07-01T02:30:00+02:00");
}

TEST(Weekdays, OnlyExactNamesCount) {
  EXPECT_EQ(handlers::weekday_index({"Mon", "mon", "Sun", "Monday", "MON", "Sun", "Thu"}),
            (std::vector<int>{0, 6, 6, 3}));
}

class SchedulerTest : public CatalogueTest {
 protected:
  void host(const std::string& id, const std::string& name) {
    sql("INSERT INTO universal_connections (id, name, db_type, host, port, config_json) VALUES (?1, ?2, "
        "'postgresql', 'h', 5432, '{}')",
        {id, name});
  }
};

TEST_F(SchedulerTest, ConfigDefaultsMergeAndStoredRowsThatDoNotRead) {
  EXPECT_EQ(ok("get_scheduler_config"), (json{{"days_of_week", json::array()},
                                              {"frequency", "daily"},
                                              {"host_ids", json::array()},
                                              {"is_active", false},
                                              {"last_heartbeat", nullptr},
                                              {"last_run", nullptr},
                                              {"pii_categories", json::array()},
                                              {"scan_mode", "hybrid"},
                                              {"scan_time", "02:00"}}));
  {
    auto g = db_->lock();
    EXPECT_EQ(*g->query_one("SELECT COUNT(*) FROM scan_scheduler")->i64(0), 0);
  }
  EXPECT_EQ(ok("update_scheduler_config", {{"config", {{"is_active", true}}}})["scan_time"], "02:00");
  auto c = ok("update_scheduler_config", {{"scanTime", "07:30"}, {"daysOfWeek", {"Mon"}}});
  EXPECT_EQ(c["scan_time"], "07:30");
  EXPECT_EQ(c["is_active"], true);
  EXPECT_EQ(c["days_of_week"], json{"Mon"});
  auto arr = ok("update_scheduler_config",
                {{"config", json{"", nullptr, nullptr, json::array(), nullptr, "x", nullptr}}});
  EXPECT_EQ(arr["scan_time"], "");
  EXPECT_EQ(arr["frequency"], "x");
  EXPECT_EQ(arr["days_of_week"], json{"Mon"});

  EXPECT_EQ(ok("toggle_scheduler", {{"isActive", false}}), nullptr);
  EXPECT_EQ(ok("get_scheduler_config")["is_active"], false);
  EXPECT_EQ(ok("get_scheduler_status")["next_run"], nullptr);

  for (const char* bad : {"not json", "[1]", "{\"a\":1}", "[\"a\"] x"}) {
    sql("UPDATE scan_scheduler SET host_ids = ?1, days_of_week = ?1", {bad});
    auto got = ok("get_scheduler_config");
    EXPECT_EQ(got["host_ids"], json::array()) << bad;
    EXPECT_EQ(got["days_of_week"], json::array()) << bad;
    EXPECT_EQ(got["frequency"], "x");
  }
  sql("UPDATE scan_scheduler SET is_active = 'yes'");
  EXPECT_EQ(ok("get_scheduler_config")["scan_time"], "02:00");  // a row that does not read: the defaults
}

TEST_F(SchedulerTest, BadInputIsRefusedAndNothingIsStored) {
  const std::pair<json, std::string> updates[] = {
      {{{"config", {{"scan_time", 7}}}}, "invalid scheduler config: invalid type: integer `7`"},
      {{{"config", {{"is_active", "true"}}}}, "invalid scheduler config: invalid type: string"},
      {{{"config", {{"host_ids", {"a", 1}}}}}, "invalid scheduler config: invalid type: integer `1`"},
      {{{"config", json{"a", "b"}}}, "invalid scheduler config: invalid length 2"},
      {{{"config", "x"}}, "invalid scheduler config: invalid type: string"},
  };
  for (const auto& [args, expected] : updates) {
    auto e = err("update_scheduler_config", args);
    EXPECT_TRUE(e.starts_with(expected)) << args.dump() << ": " << e;
  }
  for (json v : {json(1), json("true"), json(nullptr)})
    EXPECT_EQ(err("toggle_scheduler", {{"isActive", v}}), "isActive required");
  EXPECT_EQ(err("toggle_scheduler", json::object()), "isActive required");
  auto g = db_->lock();
  EXPECT_EQ(*g->query_one("SELECT COUNT(*) FROM scan_scheduler")->i64(0), 0);
}

TEST_F(SchedulerTest, RunNowFillsHostsInNameOrderStoresThemAndPublishesOnce) {
  EXPECT_EQ(err("run_scheduler_now", json::object()),
            "No hosts configured for scheduled scan. Add hosts first.");
  EXPECT_EQ(ok("get_scheduler_config")["last_heartbeat"], nullptr);

  host("id-b", "b-db");
  host("id-a", "a-db");
  ok("update_scheduler_config", {{"piiCategories", {"email"}}, {"scanMode", "regex"}});
  auto rx = state_->events.subscribe();
  auto payload = ok("run_scheduler_now");
  EXPECT_EQ(payload,
            (json{{"host_ids", {"id-a", "id-b"}}, {"pii_categories", {"email"}}, {"scan_mode", "regex"}}));
  auto ev = rx.try_recv();
  ASSERT_TRUE(ev.value.has_value());
  EXPECT_EQ(ev.value->kind, ServerEvent::Kind::SchedulerTrigger);
  EXPECT_EQ(ev.value->payload, payload);
  EXPECT_FALSE(rx.try_recv().value.has_value());

  auto stored = ok("get_scheduler_config");
  EXPECT_EQ(stored["host_ids"], (json{"id-a", "id-b"}));
  ASSERT_TRUE(stored["last_heartbeat"].is_string());
  EXPECT_TRUE(util::parse_rfc3339(stored["last_heartbeat"].get<std::string>()).ok());
  host("id-c", "c-db");  // a later host is not added to the stored list
  EXPECT_EQ(ok("run_scheduler_now")["host_ids"], (json{"id-a", "id-b"}));
}

TEST_F(SchedulerTest, RunNowThatCannotReadTheHostsStoresAndPublishesNothing) {
  host("id-a", "a-db");
  // A second row whose name sorts after and whose read fails part-way: a
  // view that raises for it stands in for a damaged row.
  sql("ALTER TABLE universal_connections RENAME TO uc_real");
  sql("CREATE VIEW universal_connections AS SELECT id, CASE WHEN name = 'z' THEN abs(-9223372036854775807 - "
      "1) "
      "ELSE name END AS name FROM uc_real");
  sql("INSERT INTO uc_real (id, name, db_type, host, port, config_json) VALUES ('id-z', 'z', 'postgresql', "
      "'h', 1, "
      "'{}')");
  auto rx = state_->events.subscribe();
  auto e = err("run_scheduler_now", json::object());
  EXPECT_TRUE(e.starts_with("query hosts failed: ")) << e;
  EXPECT_FALSE(rx.try_recv().value.has_value());
  auto g = db_->lock();
  EXPECT_EQ(*g->query_one("SELECT COUNT(*) FROM scan_scheduler")->i64(0), 0);
}

TEST_F(SchedulerTest, ConcurrentChangesNeverUndoEachOther) {
  host("id-a", "a-db");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 25; ++k) {
        if (i % 2 == 0)
          (void)run("update_scheduler_config", {{"scanTime", "0" + std::to_string(i) + ":00"}});
        else
          (void)run("toggle_scheduler", {{"isActive", true}});
      }
    });
  for (auto& t : threads) t.join();
  (void)run("run_scheduler_now", json::object());
  auto c = ok("get_scheduler_config");
  EXPECT_EQ(c["is_active"], true);
  EXPECT_TRUE(c["scan_time"].get<std::string>().ends_with(":00"));
  EXPECT_EQ(c["host_ids"], json{"id-a"});
}

}  // namespace
}  // namespace tarnwell::server::testing
