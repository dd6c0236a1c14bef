// A scan of a SQLite file through the real binary, followed on the session's
// own event stream and read back with get_scan_results by cursor.
//
// A session's stream carries only what follows its opening, and a small file
// is scanned in moments. So the session scans a MariaDB source first, one
// host at a time, and that source's only table stays locked until the stream
// is open; the file's host starts after it.
#include <sqlite3.h>
#include <unistd.h>

#include "scan_e2e_support.hpp"

namespace tarnwell::integration {
namespace {

const std::string kPid = std::to_string(::getpid());
const std::string kGateSchema = "tw_scan_gate_" + kPid;
const std::string kGateUser = "tw_scan_gate_" + kPid;
const std::string kGatePassword = "gate-pw-" + kPid;
constexpr int kPage = 10000;

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << sql;
}

// An integer key of 25,000 rows, a rowid table of 12,000 rows (also paged,
// by its row id), both with values on each side of every page boundary; a
// composite key and a view over it (read whole), a name with a hyphen, and
// two tables of 25,001 rows keyed by blobs.
Places build_file(const std::filesystem::path& file) {
  Places planted;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  exec(db, "BEGIN");
  exec(db, "CREATE TABLE people (id INTEGER PRIMARY KEY, note TEXT)");
  exec(db, "CREATE TABLE plain (note TEXT)");
  sqlite3_stmt* people = nullptr;
  sqlite3_stmt* plain = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO people VALUES (?1, ?2)", -1, &people, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO plain VALUES (?1)", -1, &plain, nullptr);
  auto people_marks = boundary_marks(25000, kPage), plain_marks = boundary_marks(12000, kPage);
  for (int i = 1; i <= 25000; ++i) {
    std::string v = people_marks.count(i) ? planted_email("people", i) : "nothing here " + std::to_string(i);
    if (people_marks.count(i)) planted.insert({"people", "note", v});
    sqlite3_bind_int(people, 1, i);
    sqlite3_bind_text(people, 2, v.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(people);
    sqlite3_reset(people);
    if (i > 12000) continue;
    std::string w = plain_marks.count(i) ? planted_email("plain", i) : "plain words";
    if (plain_marks.count(i)) planted.insert({"plain", "note", w});
    sqlite3_bind_text(plain, 1, w.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(plain);
    sqlite3_reset(plain);
  }
  sqlite3_finalize(people);
  sqlite3_finalize(plain);
  exec(db, "CREATE TABLE pairs (a INTEGER, b INTEGER, note TEXT, PRIMARY KEY (a, b))");
  exec(db, "CREATE TABLE \"odd-name\" (id INTEGER PRIMARY KEY, note TEXT)");
  for (int i = 1; i <= 3; ++i) {
    exec(db, "INSERT INTO pairs VALUES (1, " + std::to_string(i) + ", '" + planted_email("pairs", i) + "')");
    exec(db,
         "INSERT INTO \"odd-name\" VALUES (" + std::to_string(i) + ", '" + planted_email("odd", i) + "')");
    planted.insert({"pairs", "note", planted_email("pairs", i)});
    planted.insert({"pairs_view", "note", planted_email("pairs", i)});
    planted.insert({"odd-name", "note", planted_email("odd", i)});
  }
  exec(db, "CREATE VIEW pairs_view AS SELECT note FROM pairs");
  // Keys of blobs, whose cursor "[4 bytes]" is no blob. Declared BLOB: the
  // table is paged by its row id, every row read once. Declared TEXT but
  // holding blobs: the second page comes back as the first, and the table
  // ends there.
  exec(db, "CREATE TABLE bkey (k BLOB PRIMARY KEY, note TEXT)");
  exec(db, "CREATE TABLE tblob (k TEXT PRIMARY KEY, note TEXT)");
  sqlite3_stmt* bkey = nullptr;
  sqlite3_stmt* tblob = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO bkey VALUES (?1, ?2)", -1, &bkey, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO tblob VALUES (?1, ?2)", -1, &tblob, nullptr);
  constexpr int kBinaryRows = 25001;
  const auto bkey_marks = boundary_marks(kBinaryRows, kPage);
  const std::set<int> tblob_marks{1, 5000, kPage, kPage + 1, kBinaryRows};
  for (int i = 1; i <= kBinaryRows; ++i) {
    // Big-endian, so the blobs sort as their numbers do.
    const unsigned char k[4] = {static_cast<unsigned char>(i >> 24), static_cast<unsigned char>(i >> 16),
                                static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
    for (auto* st : {bkey, tblob}) {
      const bool is_bkey = st == bkey;
      const bool marked = is_bkey ? bkey_marks.count(i) > 0 : tblob_marks.count(i) > 0;
      const std::string table = is_bkey ? "bkey" : "tblob";
      const std::string v = marked ? planted_email(table, i) : "nothing here";
      // Only the first page of the table whose cursor cannot advance is read.
      if (marked && (is_bkey || i <= kPage)) planted.insert({table, "note", v});
      sqlite3_bind_blob(st, 1, k, sizeof k, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, v.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(bkey);
  sqlite3_finalize(tblob);
  exec(db, "COMMIT");
  sqlite3_close(db);
  return planted;
}

class ScanSqliteE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    gate_ = db_server("TARNWELL_TEST_MYSQL_");
    ASSERT_TRUE(gate_) << "TARNWELL_TEST_MYSQL_*" << kNoServer;
    MyAdmin admin(*gate_);
    ASSERT_TRUE(admin.ok()) << admin.error();
    drop_all(admin);
    for (const std::string& s :
         {"CREATE DATABASE " + kGateSchema, "CREATE TABLE " + kGateSchema + ".aaa_gate (id INT PRIMARY KEY)",
          "INSERT INTO " + kGateSchema + ".aaa_gate VALUES (1)",
          "CREATE USER '" + kGateUser + "'@'%' IDENTIFIED BY '" + kGatePassword + "'",
          "GRANT SELECT ON " + kGateSchema + ".* TO '" + kGateUser + "'@'%'"})
      ASSERT_EQ(admin.exec(s), "");
  }
  void TearDown() override {
    if (!gate_) return;
    MyAdmin admin(*gate_);
    if (admin.ok()) drop_all(admin);
  }
  static void drop_all(MyAdmin& admin) {
    (void)admin.exec("DROP DATABASE IF EXISTS " + kGateSchema);
    (void)admin.exec("DROP USER IF EXISTS '" + kGateUser + "'@'%'");
  }
  std::optional<DbServer> gate_;
};

TEST_F(ScanSqliteE2E, FileFixtureThroughTheSessionStreamAndCursorPages) {
  ServerProcess server(std::map<std::string, std::string>{{"TARNWELL_MAX_PARALLEL_CONNECTIONS", "1"}});
  auto file = server.dir() / "source-file.db";
  const Places planted = build_file(file);
  call(server, "save_universal_connection",
       {{"connection",
         {{"id", "gate"},
          {"name", "gate"},
          {"db_type", "mysql"},
          {"host", gate_->host},
          {"port", gate_->port},
          {"username", kGateUser},
          {"password", kGatePassword},
          {"ssl_mode", "disable"}}}});
  call(server, "save_universal_connection",
       {{"connection",
         {{"id", "lite"},
          {"name", "file fixture"},
          {"db_type", "sqlite"},
          {"host", file.string()},
          {"port", 0}}}});

  MyAdmin lock(*gate_);
  ASSERT_TRUE(lock.ok()) << lock.error();
  ASSERT_EQ(lock.exec("LOCK TABLES " + kGateSchema + ".aaa_gate WRITE"), "");
  json started = call(server, "start_scan", {{"hostIds", {"gate", "lite"}}, {"piiCategories", {"email"}}});
  const std::string session = started.is_object() ? started.value("id", "") : "";
  ASSERT_EQ(session.size(), 36u) << started.dump();
  SessionEvents events(server, session);
  ASSERT_TRUE(events.open()) << events.head();
  ASSERT_EQ(lock.exec("UNLOCK TABLES"), "");

  auto done =
      events.wait_for([](const SseEvent& e) { return e.name == "scan-complete"; }, std::chrono::seconds(120));
  ASSERT_TRUE(done) << server.stdout_text();
  EXPECT_EQ(done->data["status"], "completed");
  EXPECT_EQ(done->data["findings_count"], planted.size());
  EXPECT_EQ(done->data["tables_failed"], 0);

  // The gate's host ran to its end before the file's host started.
  std::vector<std::string> order;
  for (const auto& e : events.seen())
    if (e.name == "scan-progress")
      order.push_back(e.data["host_id"].get<std::string>() + ":" +
                      e.data["current_table"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"gate:aaa_gate", "lite:bkey", "lite:odd-name", "lite:pairs",
                                             "lite:pairs_view", "lite:people", "lite:plain", "lite:tblob"}));
  EXPECT_NE(server.stdout_text().find("keyset cursor did not advance; stopping table early"),
            std::string::npos);

  auto items = all_findings(server, session, 7);
  EXPECT_EQ(difference(planted, places_of(items, "main")), "");
  for (const auto& it : items) {
    EXPECT_EQ(it["host_id"], "lite");
    EXPECT_EQ(it["pii_type"], "email");
    EXPECT_TRUE(it["row_number"].is_number_unsigned()) << it.dump();
  }
  json sessions = call(server, "get_scan_sessions", json::object());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["status"], "completed");
  EXPECT_EQ(sessions[0]["findings_count"], planted.size());
  EXPECT_EQ(sessions[0]["host_ids"], (json{"gate", "lite"}));
}

}  // namespace
}  // namespace tarnwell::integration
