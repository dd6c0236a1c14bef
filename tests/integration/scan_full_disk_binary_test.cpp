// A scan whose findings do not fit on the data directory's file system: the
// real server on a small tmpfs ends the session failed with the store's
// error, keeps serving, and stores everything once there is space again.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "models/universal_connection.hpp"
#include "server_process.hpp"
#include "storage/database.hpp"

namespace tarnwell::integration {
namespace {
using nlohmann::json;

// A mounted tmpfs of a given size, removed with the object.
struct SmallDisk {
  std::filesystem::path dir;
  bool mounted = false;
  explicit SmallDisk(const std::string& size) {
    dir = std::filesystem::temp_directory_path() / ("tw-small-disk-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  bool grow(const std::string& size) {
    return ::mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One keyed table of `rows` rows, each with an e-mail address.
void build_source(const std::filesystem::path& file, int rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "BEGIN; CREATE TABLE people (id INTEGER PRIMARY KEY, email TEXT);", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO people VALUES (?1, ?2)", -1, &st, nullptr);
  for (int i = 1; i <= rows; ++i) {
    std::string v = "someone.with.a.longer.name" + std::to_string(i) + "@example.org";
    sqlite3_bind_int(st, 1, i);
    sqlite3_bind_text(st, 2, v.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

TEST(ScanFullDisk, FindingsThatDoNotFitFailTheSessionAndTheNextScanStoresEverything) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  SmallDisk disk("6m");
  if (!disk.mounted) GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);

  constexpr int kRows = 40000;
  ServerProcess server({{"TARNWELL_DATA_DIR", disk.dir.string()},
                        {"TARNWELL_FINDINGS_RETRY_SECS", "1"},
                        {"TARNWELL_FINDINGS_BATCH_SIZE", "20000"},
                        {"TARNWELL_LOG", "warn"}});
  auto source = server.dir() / "source.db";
  build_source(source, kRows);

  const std::string tok = "x-tarnwell-token: " + server.token();
  auto invoke = [&](const std::string& cmd, const json& args) {
    auto r = server.curl({"-X", "POST", "-H", tok, "-H", "content-type: application/json", "--data",
                          args.dump(), server.url("/api/v1/invoke/" + cmd)});
    EXPECT_EQ(r.status, 200) << cmd << ": " << r.body;
    auto j = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.value("success", false)) << cmd << ": " << r.body;
    return j.is_object() ? j.value("data", json()) : json();
  };
  storage::OpenOptions opts;
  opts.secrets_key = "integration-test-key-0123456789abcdef";
  {
    auto store = storage::open_database(disk.dir / "tarnwell.db", opts);
    ASSERT_TRUE(store.ok()) << store.error();
    models::UniversalConnection c;
    c.id = "src";
    c.name = "fixture";
    c.db_type = models::DbType::SQLite;
    c.host = source.string();
    auto g = store.value()->lock();
    ASSERT_TRUE(g->execute("INSERT INTO universal_connections (id, name, db_type, host, port, config_json) "
                           "VALUES (?1, ?2, ?3, ?4, 0, ?5)",
                           {c.id, c.name, "\"sqlite\"", c.host, models::write_universal_connection_json(c)})
                    .ok());
  }

  // Runs one scan and waits for its session row to be finished.
  auto scan = [&]() -> json {
    std::string session = invoke("start_scan", {{"hostIds", {"src"}}, {"piiCategories", {"email"}}})["id"];
    for (int i = 0; i < 1200; ++i) {
      for (auto& s : invoke("get_scan_sessions", json::object()))
        if (s.value("id", "") == session && s.value("status", "") != "running") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "scan " << session << " did not finish; " << server.stderr_text();
    return {};
  };

  json full = scan();
  EXPECT_EQ(full.value("status", ""), "failed") << full.dump();
  EXPECT_LT(full.value("findings_count", -1), kRows) << full.dump();
  const std::string log = server.stdout_text() + server.stderr_text();
  EXPECT_NE(log.find("findings could not be stored: database or disk is full ("), std::string::npos) << log;
  bool listed = false;
  for (auto& e : invoke("get_error_logs", json::object()))
    if (e["session_id"] == full["id"]) {
      listed = true;
      EXPECT_TRUE(e["error_message"].get<std::string>().starts_with(
          "findings could not be stored: database or disk is full ("))
          << e.dump();
    }
  EXPECT_TRUE(listed);

  // Space again: the server is still serving and the next scan loses nothing.
  ASSERT_TRUE(disk.grow("256m"));
  json again = scan();
  EXPECT_EQ(again.value("status", ""), "completed") << again.dump();
  EXPECT_EQ(again.value("findings_count", -1), kRows) << again.dump();

  // The counts written are what the store holds.
  const int status = server.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto store = storage::open_database(disk.dir / "tarnwell.db", opts);
  ASSERT_TRUE(store.ok()) << store.error();
  auto g = store.value()->lock();
  for (const json* s : {&full, &again}) {
    auto n = g->query_one("SELECT COUNT(*) FROM scan_findings_history WHERE session_id = ?1",
                          {(*s)["id"].get<std::string>()});
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(n.value().i64(0).value(), (*s)["findings_count"].get<std::int64_t>());
  }
}

}  // namespace
}  // namespace tarnwell::integration
