// The real binary with a findings queue far smaller than one page's findings:
// every page waits for the writer, and still every finding is stored, the
// server answers meanwhile and a stop ends the scan.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <nlohmann/json.hpp>

#include "models/universal_connection.hpp"
#include "server_process.hpp"
#include "storage/database.hpp"

namespace tarnwell::integration {
namespace {
using nlohmann::json;

const std::map<std::string, std::string> kSmallQueue = {{"TARNWELL_FINDINGS_QUEUE_BYTES", "16384"},
                                                        {"TARNWELL_SERVER_SCAN_ROW_LIMIT", "200"}};

// Two e-mail addresses per row, each value once.
std::map<std::string, int> build_source(const std::filesystem::path& file, int rows) {
  std::map<std::string, int> planted;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "BEGIN; CREATE TABLE people (id INTEGER PRIMARY KEY, a TEXT, b TEXT);", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO people VALUES (?1, ?2, ?3)", -1, &st, nullptr);
  for (int i = 1; i <= rows; ++i) {
    std::string a = "first" + std::to_string(i) + "@example.org";
    std::string b = "second" + std::to_string(i) + "@example.net";
    ++planted[a];
    ++planted[b];
    sqlite3_bind_int(st, 1, i);
    sqlite3_bind_text(st, 2, a.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, b.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return planted;
}

struct Fixture {
  ServerProcess server{kSmallQueue};
  std::shared_ptr<storage::Database> store;
  std::string tok = "x-tarnwell-token: " + server.token();

  void save_source(const std::filesystem::path& file) {
    storage::OpenOptions opts;
    opts.secrets_key = "integration-test-key-0123456789abcdef";
    auto opened = storage::open_database(server.dir() / "data" / "tarnwell.db", opts);
    ASSERT_TRUE(opened.ok()) << opened.error();
    store = opened.value();
    models::UniversalConnection c;
    c.id = "src";
    c.name = "fixture";
    c.db_type = models::DbType::SQLite;
    c.host = file.string();
    auto g = store->lock();
    ASSERT_TRUE(g->execute("INSERT INTO universal_connections (id, name, db_type, host, port, config_json) "
                           "VALUES (?1, ?2, ?3, ?4, 0, ?5)",
                           {c.id, c.name, "\"sqlite\"", c.host, models::write_universal_connection_json(c)})
                    .ok());
  }
  json invoke(const std::string& cmd, const json& args) {
    auto r = server.curl({"-X", "POST", "-H", tok, "-H", "content-type: application/json", "--data",
                          args.dump(), server.url("/api/v1/invoke/" + cmd)});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::string status(const std::string& session) {
    auto g = store->lock();
    auto row = g->query_one("SELECT status FROM scan_sessions_history WHERE id = ?1", {session});
    return row.ok() ? row.value().text(0).value() : "?";
  }
  // Polls until the session is no longer running; every /health meanwhile
  // must answer.
  std::string wait_finished(const std::string& session, int& health_checks) {
    for (int i = 0; i < 1200; ++i) {
      auto st = status(session);
      if (st != "running") return st;
      auto h = server.curl({server.url("/health")});
      EXPECT_EQ(h.status, 200);
      ++health_checks;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "still running";
  }
  std::int64_t stored(const std::string& session) {
    auto g = store->lock();
    return g->query_one("SELECT COUNT(*) FROM scan_findings_history WHERE session_id = ?1", {session})
        .value()
        .i64(0)
        .value();
  }
};

TEST(ScanBackPressure, EveryFindingIsStoredWhenEachPageWaitsForTheWriter) {
  Fixture fx;
  auto planted = build_source(fx.server.dir() / "source.db", 4000);
  fx.save_source(fx.server.dir() / "source.db");
  EXPECT_NE(fx.server.stdout_text().find("queue_bytes=16384"), std::string::npos) << fx.server.stdout_text();

  auto reply = fx.invoke("start_scan", {{"hostIds", {"src", "src", "src"}}, {"piiCategories", {"email"}}});
  ASSERT_TRUE(reply["success"].get<bool>()) << reply.dump();
  std::string session = reply["data"]["id"];
  int health = 0;
  ASSERT_EQ(fx.wait_finished(session, health), "completed");

  auto g = fx.store->lock();
  auto row = g->query_one("SELECT findings_count FROM scan_sessions_history WHERE id = ?1", {session});
  EXPECT_EQ(row.value().i64(0).value(), 3 * 8000);
  auto rows =
      g->query_all("SELECT matched_value FROM scan_findings_history WHERE session_id = ?1", {session});
  ASSERT_TRUE(rows.ok()) << rows.error();
  std::map<std::string, int> found;
  for (auto& r : rows.value()) ++found[r.text(0).value()];
  for (auto& [v, n] : planted) n *= 3;  // each host scans the same file
  EXPECT_EQ(found, planted);
}

TEST(ScanBackPressure, AStopEndsAScanWaitingForTheWriterAndKeepsWhatItCounted) {
  Fixture fx;
  build_source(fx.server.dir() / "source.db", 60000);
  fx.save_source(fx.server.dir() / "source.db");
  auto reply = fx.invoke("start_scan", {{"hostIds", {"src", "src", "src", "src"}}});
  ASSERT_TRUE(reply["success"].get<bool>()) << reply.dump();
  std::string session = reply["data"]["id"];
  // Wait until the writer has stored something, so the workers are past
  // their first pages and waiting for room.
  for (int i = 0; i < 600 && fx.stored(session) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(fx.stored(session), 0);
  fx.invoke("stop_scan", {{"sessionId", session}});
  int health = 0;
  ASSERT_EQ(fx.wait_finished(session, health), "cancelled");
  auto g = fx.store->lock();
  auto row = g->query_one("SELECT findings_count FROM scan_sessions_history WHERE id = ?1", {session});
  const auto counted = row.value().i64(0).value();
  EXPECT_LT(counted, 4 * 120000);
  auto stored = g->query_one("SELECT COUNT(*) FROM scan_findings_history WHERE session_id = ?1", {session})
                    .value()
                    .i64(0);
  EXPECT_EQ(stored.value(), counted);
}

}  // namespace
}  // namespace tarnwell::integration
