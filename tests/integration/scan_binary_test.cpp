#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <set>

#include "models/universal_connection.hpp"
#include "server_process.hpp"
#include "storage/database.hpp"

namespace tarnwell::integration {
namespace {
using nlohmann::json;

std::string email(int n) { return "person" + std::to_string(n) + "@example.org"; }

// A source file of 25,000 keyed rows with values on both sides of each page
// boundary, and a small table without a key.
std::set<std::string> build_source(const std::filesystem::path& file) {
  std::set<std::string> planted;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "BEGIN; CREATE TABLE big (id INTEGER PRIMARY KEY, v TEXT); CREATE TABLE loose (v TEXT);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO big VALUES (?1, ?2)", -1, &st, nullptr);
  std::set<int> marks = {1, 9999, 10000, 10001, 19999, 20000, 20001, 25000};
  for (int i = 1; i <= 25000; ++i) {
    std::string v = marks.count(i) ? email(i) : "plain text";
    if (marks.count(i)) planted.insert("big:" + v);
    sqlite3_bind_int(st, 1, i);
    sqlite3_bind_text(st, 2, v.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  std::string loose = "INSERT INTO loose VALUES ('" + email(0) + "'); COMMIT;";
  planted.insert("loose:" + email(0));
  sqlite3_exec(db, loose.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return planted;
}

TEST(ScanBinary, StartScanOverHttpStreamsCompletionAndStoresEveryPlantedValue) {
  ServerProcess server;
  auto source = server.dir() / "source.db";
  auto planted = build_source(source);

  // No catalogue command yet: save the source row through the store itself.
  storage::OpenOptions opts;
  opts.secrets_key = "integration-test-key-0123456789abcdef";
  auto store = storage::open_database(server.dir() / "data" / "tarnwell.db", opts);
  ASSERT_TRUE(store.ok()) << store.error();
  models::UniversalConnection c;
  c.id = "src";
  c.name = "fixture";
  c.db_type = models::DbType::SQLite;
  c.host = source.string();
  {
    auto g = store.value()->lock();
    auto r = g->execute(
        "INSERT INTO universal_connections (id, name, db_type, host, port, config_json) VALUES (?1, ?2, ?3, "
        "?4, 0, ?5)",
        {c.id, c.name, "\"sqlite\"", c.host, models::write_universal_connection_json(c)});
    ASSERT_TRUE(r.ok()) << r.error();
  }

  const std::string tok = "x-tarnwell-token: " + server.token();
  // The global stream is opened before the scan starts so no event can be
  // missed; a session's own stream only sees what follows its opening.
  std::string sse = (server.dir() / "sse").string();
  run_shell("curl -s -N -m 60 -H " + shell_quote(tok) + " " + shell_quote(server.url("/api/v1/events")) +
            " > " + shell_quote(sse) + " 2>/dev/null & echo $! > " + shell_quote(sse + ".pid"));
  for (int i = 0; i < 100; ++i) {
    auto [rc, out] =
        run_shell("ss -tn state established '( sport = :" + server.url("").substr(17) + " )' | wc -l");
    if (std::atoi(out.c_str()) >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto started = server.curl({"-X", "POST", "-H", tok, "-H", "content-type: application/json", "--data",
                              R"({"hostIds":["src"],"piiCategories":["email"]})",
                              server.url("/api/v1/invoke/start_scan")});
  ASSERT_EQ(started.status, 200) << started.body;
  auto reply = json::parse(started.body);
  ASSERT_TRUE(reply["success"].get<bool>()) << started.body;
  std::string session = reply["data"]["id"];

  json done;
  for (int i = 0; i < 600 && done.is_null(); ++i) {
    std::string body = slurp(sse);
    for (auto pos = body.find("event: scan-complete"); pos != std::string::npos && done.is_null();
         pos = body.find("event: scan-complete", pos + 1)) {
      auto data = body.find("data:", pos);
      auto end = body.find('\n', data);
      if (data == std::string::npos || end == std::string::npos) break;
      auto payload = json::parse(body.substr(data + 5, end - data - 5));
      if (payload["session_id"] == session) done = payload;
    }
    if (done.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  run_shell("kill $(cat " + shell_quote(sse + ".pid") + ") 2>/dev/null");
  ASSERT_FALSE(done.is_null()) << slurp(sse);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["tables_failed"], 0);
  EXPECT_EQ(done["findings_count"], planted.size());
  EXPECT_NE(slurp(sse).find("event: scan-progress"), std::string::npos);

  // The row reads finished only after its findings were committed.
  auto g = store.value()->lock();
  auto row =
      g->query_one("SELECT status, findings_count FROM scan_sessions_history WHERE id = ?1", {session});
  ASSERT_TRUE(row.ok()) << row.error();
  EXPECT_EQ(row.value().text(0).value(), "completed");
  EXPECT_EQ(row.value().i64(1).value(), static_cast<std::int64_t>(planted.size()));
  auto rows = g->query_all(
      "SELECT table_name, matched_value FROM scan_findings_history WHERE session_id = ?1", {session});
  ASSERT_TRUE(rows.ok()) << rows.error();
  std::set<std::string> found;
  for (auto& r : rows.value()) found.insert(r.text(0).value() + ":" + r.text(1).value());
  EXPECT_EQ(rows.value().size(), planted.size());
  EXPECT_EQ(found, planted);
}

TEST(ScanBinary, SigtermDuringAScanKeepsEveryCountedFinding) {
  ServerProcess server(std::map<std::string, std::string>{{"TARNWELL_SERVER_SCAN_ROW_LIMIT", "100"}});
  auto source = server.dir() / "source.db";
  build_source(source);
  storage::OpenOptions opts;
  opts.secrets_key = "integration-test-key-0123456789abcdef";
  auto store = storage::open_database(server.dir() / "data" / "tarnwell.db", opts);
  ASSERT_TRUE(store.ok()) << store.error();
  models::UniversalConnection c;
  c.id = "src";
  c.name = "fixture";
  c.db_type = models::DbType::SQLite;
  c.host = source.string();
  {
    auto g = store.value()->lock();
    ASSERT_TRUE(g->execute("INSERT INTO universal_connections (id, name, db_type, host, port, config_json) "
                           "VALUES (?1, ?2, ?3, ?4, 0, ?5)",
                           {c.id, c.name, "\"sqlite\"", c.host, models::write_universal_connection_json(c)})
                    .ok());
  }
  const std::string tok = "x-tarnwell-token: " + server.token();
  auto started = server.curl({"-X", "POST", "-H", tok, "-H", "content-type: application/json", "--data",
                              R"({"hostIds":["src","src","src"]})", server.url("/api/v1/invoke/start_scan")});
  ASSERT_EQ(started.status, 200) << started.body;
  std::string session = json::parse(started.body)["data"]["id"];
  int status = server.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Whether the stop caught the scan or not, the row is finished and its
  // count is what the store holds.
  auto g = store.value()->lock();
  auto row =
      g->query_one("SELECT status, findings_count FROM scan_sessions_history WHERE id = ?1", {session});
  ASSERT_TRUE(row.ok()) << row.error();
  std::string st = row.value().text(0).value();
  EXPECT_TRUE(st == "cancelled" || st == "completed") << st;
  auto stored = g->query_one("SELECT COUNT(*) FROM scan_findings_history WHERE session_id = ?1", {session});
  EXPECT_EQ(stored.value().i64(0).value(), row.value().i64(1).value());
}

}  // namespace
}  // namespace tarnwell::integration
