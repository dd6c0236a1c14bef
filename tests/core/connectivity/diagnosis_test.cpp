#include "connectivity/diagnosis.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "../database/server_env.hpp"
#include "support/loopback.hpp"

namespace tarnwell::connectivity {
namespace {

using namespace std::chrono_literals;

// A probe and a clock that advance 5 ms per reading.
struct FakeHooks {
  ProbeResult probe{ProbeOutcome::Connected, {}};
  std::vector<std::string> probed;
  std::chrono::steady_clock::time_point t{};
  DiagnosisHooks hooks() {
    return DiagnosisHooks{[this](const std::string& h, std::uint16_t p, std::chrono::milliseconds limit) {
                            EXPECT_EQ(limit, 10s);
                            probed.push_back(h + ":" + std::to_string(p));
                            return probe;
                          },
                          [this] { return t += 5ms; }};
  }
};

nlohmann::json pg_config(std::uint16_t port = 5432, std::string password = "pw") {
  return {{"host", "127.0.0.1"},       {"port", port},    {"username", "u"}, {"password", password},
          {"db_source", "postgresql"}, {"use_ssl", false}};
}

TEST(ConnectionDiagnosis, RefusesBadConfigurationsAndKindsWithoutConnector) {
  FakeHooks f;
  auto no_host = pg_config();
  no_host.erase("host");
  auto r = run_connection_test_with(no_host, f.hooks());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("invalid connection config: ", 0), 0u) << r.error();
  auto cassandra = pg_config();
  cassandra["db_source"] = "cassandra";
  auto c = run_connection_test_with({{"config", cassandra}}, f.hooks());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().rfind(
                "create connector failed: Unsupported database type: Cassandra support coming soon.", 0),
            0u);
  EXPECT_TRUE(f.probed.empty());
}

TEST(ConnectionDiagnosis, NetworkFailuresEndTheDiagnosis) {
  for (const auto& wrapped : {false, true}) {
    FakeHooks f;
    f.probe = {ProbeOutcome::Failed, "Connection refused (os error 111)"};
    const auto cfg = pg_config();
    auto r = run_connection_test_with(wrapped ? nlohmann::json{{"config", cfg}} : cfg, f.hooks());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->phases.size(), 1u);
    EXPECT_EQ(r->phases[0].status, PhaseStatus::Fail);
    EXPECT_EQ(r->phases[0].message, "Cannot connect to 127.0.0.1:5432: Connection refused (os error 111)");
    EXPECT_EQ(r->recommendations, std::vector<std::string>{"Check firewall rules for 127.0.0.1:5432"});
    EXPECT_EQ(r->status, "Failed");
    EXPECT_EQ(r->phases[0].duration_ms, 5u);
  }
  FakeHooks f;
  f.probe = {ProbeOutcome::TimedOut, {}};
  auto r = run_connection_test_with(pg_config(), f.hooks());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->phases[0].message, "Connection to 127.0.0.1:5432 timed out");
  EXPECT_EQ(r->recommendations,
            std::vector<std::string>{"Connection timeout to 127.0.0.1:5432; check network"});
  const auto j = report_to_json(*r);
  EXPECT_TRUE(j["phases"][0]["details"].is_null());
  EXPECT_EQ(j["status"], "Failed");
}

TEST(ConnectionDiagnosis, ReportIsWrittenInItsDeclaredOrder) {
  const ConnectivityReport r{
      "Warning",
      {phase_passed("Authentication", "ok", 3), phase_warning("Metadata Discovery", "", 0)},
      7,
      {"a", "b"}};
  EXPECT_EQ(
      report_to_json(r).dump(),
      R"({"status":"Warning","phases":[)"
      R"({"name":"Authentication","status":"Pass","message":"ok","duration_ms":3,"details":null},)"
      R"({"name":"Metadata Discovery","status":"Warning","message":"","duration_ms":0,"details":null}],)"
      R"("total_duration_ms":7,"recommendations":["a","b"]})");
  const ConnectivityReport empty{"Failed", {}, 0, {}};
  EXPECT_EQ(report_to_json(empty).dump(),
            R"({"status":"Failed","phases":[],"total_duration_ms":0,"recommendations":[]})");
}

TEST(ConnectionDiagnosis, RealProbeReportsARefusedPort) {
  const auto closed = test_support::unused_loopback_port();
  const auto p = tcp_probe("127.0.0.1", closed, 10s);
  EXPECT_EQ(p.outcome, ProbeOutcome::Failed);
  EXPECT_EQ(p.error, "Connection refused (os error 111)");
  EXPECT_EQ(tcp_probe("no-such-host.invalid", 1, 10s).outcome, ProbeOutcome::Failed);
}

TEST(ConnectionDiagnosis, SqliteChecksTheFileInsteadOfTheNetwork) {
  const auto dir = std::filesystem::temp_directory_path() / ("tw_diag_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "a.db").string();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  nlohmann::json cfg = {
      {"host", path}, {"port", 0}, {"username", ""}, {"password", ""}, {"db_source", "sqlite"}};
  FakeHooks f;
  auto r = run_connection_test_with(cfg, f.hooks());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(f.probed.empty());
  ASSERT_EQ(r->phases.size(), 4u);
  EXPECT_EQ(r->phases[0].message, "SQLite file " + path + " is readable");
  EXPECT_EQ(r->phases[2].message, "Can list databases: 1 found");
  EXPECT_EQ(r->status, "Success");
  EXPECT_EQ(r->recommendations, std::vector<std::string>{"Connection is fully operational for PII scanning"});
  EXPECT_EQ(r->total_duration_ms, 5u * (2 * 4 + 1));

  cfg["host"] = (dir / "missing.db").string();
  auto missing = run_connection_test_with(cfg, f.hooks());
  ASSERT_EQ(missing->phases.size(), 1u);
  EXPECT_EQ(missing->phases[0].message, "Cannot read SQLite file " + cfg["host"].get<std::string>() +
                                            ": No such file or directory (os error 2)");
  EXPECT_EQ(missing->status, "Failed");
  std::filesystem::remove_all(dir);
}

TEST(ConnectionDiagnosis, AgainstPostgres) {
  const auto env = database::testing::server_env("TARNWELL_TEST_PG_");
  TW_REQUIRE_SERVER(env, "TARNWELL_TEST_PG_");
  auto cfg = pg_config(env->port, env->password);
  cfg["host"] = env->host;
  cfg["username"] = env->user;
  auto ok = run_connection_test(cfg);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ((*ok)["status"], "Success") << ok->dump();
  EXPECT_EQ((*ok)["phases"].size(), 4u);
  EXPECT_EQ((*ok)["phases"][1]["message"], "Successfully authenticated");

  cfg["password"] = "wrong-password";
  auto bad = run_connection_test({{"config", cfg}});
  ASSERT_TRUE(bad.ok());
  ASSERT_EQ((*bad)["phases"].size(), 2u);
  EXPECT_EQ((*bad)["phases"][1]["status"], "Fail");
  EXPECT_EQ((*bad)["phases"][1]["message"].get<std::string>().rfind(
                "Authentication failed: Connection failed: ", 0),
            0u);
  EXPECT_EQ((*bad)["recommendations"], nlohmann::json({"Verify username and password are correct",
                                                       "Check if account is locked or expired"}));
  EXPECT_EQ((*bad)["status"], "Failed");
  EXPECT_EQ(bad->dump().find("wrong-password"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell::connectivity
