// Schema creation and migration on the real engine: additive, idempotent,
// and cascading deletes of a session.
#include "storage/migrations.hpp"

#include <gtest/gtest.h>

#include "store_test_support.hpp"

namespace tarnwell::storage {
namespace {

using testing::kIdentityA;
using testing::options_for;
using testing::TempDir;

std::vector<std::string> columns_of(Connection c, const std::string& table) {
  std::vector<std::string> out;
  auto rows = c.query_all("SELECT name FROM pragma_table_info(?1)", {table});
  EXPECT_TRUE(rows.ok());
  for (const auto& r : *rows) out.push_back(*r.text(0));
  return out;
}

bool has_column(Connection c, const std::string& table, const std::string& column) {
  auto cols = columns_of(c, table);
  return std::find(cols.begin(), cols.end(), column) != cols.end();
}

std::int64_t count(Connection c, const std::string& sql) { return *c.query_one(sql)->i64(0); }

TEST(Migrations, NewStoreHasEveryTableIndexAndTheCleanupRow) {
  TempDir dir;
  auto db = open_database(dir / "t.db", options_for(kIdentityA));
  ASSERT_TRUE(db.ok()) << db.error();
  auto g = (*db)->lock();
  for (const char* table : {"pii_patterns",
                            "countries_ref",
                            "pii_country_config",
                            "pii_region_config",
                            "config_db_exclusions",
                            "scan_settings",
                            "scan_scheduler",
                            "llm_servers",
                            "pii_prompts",
                            "auth_profiles",
                            "system_settings",
                            "masking_rules",
                            "pii_vault",
                            "masking_audit_log",
                            "workflows",
                            "report_signing_keys",
                            "universal_connections",
                            "retention_config",
                            "scan_sessions_history",
                            "scan_findings_history",
                            "scan_table_inventory"}) {
    EXPECT_EQ(count(*g, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='") +
                            table + "'"),
              1)
        << table;
  }
  EXPECT_EQ(count(*g, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'app_kv'"), 0);
  for (const char* index : {"idx_pii_region_config_scope", "idx_vault_finding_id", "idx_audit_log_timestamp",
                            "idx_workflows_scan_session", "idx_workflows_correlation", "idx_workflows_stage",
                            "idx_findings_history_session", "idx_table_inventory_session",
                            "idx_findings_history_session_severity", "idx_findings_history_session_pii_type",
                            "idx_findings_history_session_database", "idx_findings_history_session_id_pk"}) {
    EXPECT_EQ(count(*g, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='") +
                            index + "'"),
              1)
        << index;
  }
  auto row = g->query_one(
      "SELECT id, vault_entry_ttl_days, audit_log_ttl_days, auto_cleanup_enabled, max_vault_entries, "
      "last_cleanup_run FROM retention_config");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(*row->i64(0), 1);
  EXPECT_EQ(*row->i64(1), 90);
  EXPECT_EQ(*row->i64(2), 180);
  EXPECT_EQ(*row->i64(3), 1);
  EXPECT_EQ(*row->i64(4), 100000);
  EXPECT_TRUE(row->at(5).is_null());
  EXPECT_EQ(count(*g, "SELECT COUNT(*) FROM retention_config"), 1);
  EXPECT_TRUE(has_column(*g, "scan_scheduler", "frequency"));
  EXPECT_TRUE(has_column(*g, "scan_scheduler", "days_of_week"));
  for (const char* empty :
       {"scan_scheduler", "system_settings", "llm_servers", "pii_prompts", "masking_rules"})
    EXPECT_EQ(count(*g, std::string("SELECT COUNT(*) FROM ") + empty), 0) << empty;
}

// A store as an older version left it: tables and columns missing, rows in
// the ones that exist.
void build_old_store(const std::filesystem::path& p) {
  auto c = testing::raw_open(p, store_key_hex(kIdentityA, ""));
  ASSERT_TRUE(c.conn()
                  .execute_batch(R"SQL(
    CREATE TABLE pii_patterns (id INTEGER PRIMARY KEY AUTOINCREMENT, country_code TEXT NOT NULL DEFAULT 'ALL',
      entity_name TEXT NOT NULL, regex_pattern TEXT NOT NULL, pii_type TEXT NOT NULL,
      weight INTEGER NOT NULL DEFAULT 1, is_active INTEGER NOT NULL DEFAULT 1, is_global INTEGER NOT NULL DEFAULT 1,
      created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
    INSERT INTO pii_patterns (entity_name, regex_pattern, pii_type) VALUES ('User Pattern', 'x+', 'Email');
    CREATE TABLE countries_ref (country_code TEXT PRIMARY KEY, country_name TEXT NOT NULL);
    INSERT INTO countries_ref VALUES ('ZZ', 'Userland');
    CREATE TABLE scan_scheduler (id INTEGER PRIMARY KEY CHECK (id = 1), scan_time TEXT NOT NULL DEFAULT '02:00',
      scan_mode TEXT NOT NULL DEFAULT 'hybrid', is_active INTEGER NOT NULL DEFAULT 0, last_run TEXT,
      last_heartbeat TEXT);
    INSERT INTO scan_scheduler (id, scan_time, is_active) VALUES (1, '03:30', 1);
    CREATE TABLE universal_connections (id TEXT PRIMARY KEY, name TEXT NOT NULL, db_type TEXT NOT NULL,
      host TEXT NOT NULL, port INTEGER NOT NULL, database TEXT, schema TEXT,
      auth_method TEXT NOT NULL DEFAULT 'username_password', config_json TEXT NOT NULL,
      ssl_mode TEXT NOT NULL DEFAULT 'prefer', connect_timeout_secs INTEGER NOT NULL DEFAULT 10,
      tags TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL DEFAULT (datetime('now')),
      updated_at TEXT NOT NULL DEFAULT (datetime('now')));
    INSERT INTO universal_connections (id, name, db_type, host, port, config_json)
      VALUES ('c1', 'prod', 'postgresql', 'db.local', 5432, '{"id":"c1"}');
    CREATE TABLE scan_sessions_history (id TEXT PRIMARY KEY, host_ids TEXT NOT NULL,
      host_names TEXT NOT NULL DEFAULT '[]', host_ips TEXT NOT NULL DEFAULT '[]', mode TEXT NOT NULL,
      status TEXT NOT NULL DEFAULT 'pending', findings_count INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL,
      completed_at TEXT);
    INSERT INTO scan_sessions_history (id, host_ids, mode, created_at) VALUES ('s1', '["h"]', 'regex', 'then');
    CREATE TABLE scan_findings_history (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, host_id TEXT NOT NULL,
      host_name TEXT NOT NULL, database_name TEXT NOT NULL, table_name TEXT NOT NULL, column_name TEXT NOT NULL,
      pii_type TEXT NOT NULL, severity TEXT NOT NULL DEFAULT 'medium', matched_value TEXT NOT NULL,
      confidence INTEGER NOT NULL DEFAULT 80, scan_timestamp TEXT NOT NULL,
      compliance_tags TEXT NOT NULL DEFAULT '[]', country_code TEXT, scan_session_id TEXT, vault_entry_id TEXT,
      is_masked INTEGER DEFAULT 0,
      FOREIGN KEY (session_id) REFERENCES scan_sessions_history(id) ON DELETE CASCADE);
    INSERT INTO scan_findings_history (id, session_id, host_id, host_name, database_name, table_name, column_name,
      pii_type, matched_value, scan_timestamp) VALUES ('f1', 's1', 'h', 'host', 'db', 't', 'c', 'email', 'a@b.c', 'x');
  )SQL")
                  .ok());
}

TEST(Migrations, OlderStoreGainsWhatItLacksAndLosesNothing) {
  TempDir dir;
  auto path = dir / "t.db";
  build_old_store(path);
  auto db = open_database(path, options_for(kIdentityA));
  ASSERT_TRUE(db.ok()) << db.error();
  auto g = (*db)->lock();

  for (const char* col : {"validator", "context_keywords", "confidence_floor", "classification_label",
                          "sensitivity_level", "protection_required"})
    EXPECT_TRUE(has_column(*g, "pii_patterns", col)) << col;
  for (const char* col : {"regulatory_framework", "encoding", "date_format", "risk_level", "is_default"})
    EXPECT_TRUE(has_column(*g, "countries_ref", col)) << col;
  for (const char* col : {"host_ids", "pii_categories", "frequency", "days_of_week"})
    EXPECT_TRUE(has_column(*g, "scan_scheduler", col)) << col;
  for (const char* col : {"config_version", "server_version_hint", "connection_options"})
    EXPECT_TRUE(has_column(*g, "universal_connections", col)) << col;
  EXPECT_TRUE(has_column(*g, "scan_findings_history", "row_number"));
  EXPECT_TRUE(has_column(*g, "scan_findings_history", "last_modified_at"));
  EXPECT_TRUE(has_column(*g, "scan_sessions_history", "scan_country_codes"));
  EXPECT_TRUE(has_column(*g, "scan_sessions_history", "selected_patterns_json"));
  EXPECT_EQ(count(*g, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'workflows'"), 1);
  EXPECT_EQ(count(*g, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_findings_history_session_id_pk'"),
            1);

  auto sched =
      g->query_one("SELECT scan_time, is_active, frequency, days_of_week, host_ids FROM scan_scheduler");
  ASSERT_TRUE(sched.ok());
  EXPECT_EQ(*sched->text(0), "03:30");
  EXPECT_EQ(*sched->i64(1), 1);
  EXPECT_EQ(*sched->text(2), "daily");
  EXPECT_EQ(*sched->text(3), "[]");
  EXPECT_EQ(*sched->text(4), "[]");
  EXPECT_EQ(*g->query_one("SELECT entity_name FROM pii_patterns")->text(0), "User Pattern");
  EXPECT_EQ(
      *g->query_one("SELECT country_name || is_default FROM countries_ref WHERE country_code='ZZ'")->text(0),
      "Userland0");
  EXPECT_EQ(*g->query_one("SELECT config_version FROM universal_connections WHERE id='c1'")->i64(0), 1);
  EXPECT_EQ(*g->query_one("SELECT matched_value FROM scan_findings_history WHERE id='f1'")->text(0), "a@b.c");
  EXPECT_EQ(*g->query_one("SELECT scan_country_codes FROM scan_sessions_history")->text(0), "[]");
}

TEST(Migrations, RunningAgainChangesNothing) {
  TempDir dir;
  auto path = dir / "t.db";
  build_old_store(path);
  std::string after_first;
  {
    auto db = open_database(path, options_for(kIdentityA));
    ASSERT_TRUE(db.ok()) << db.error();
    after_first = testing::schema_dump((*db)->lock().conn());
  }
  auto db = open_database(path, options_for(kIdentityA));
  ASSERT_TRUE(db.ok()) << db.error();
  auto g = (*db)->lock();
  EXPECT_EQ(testing::schema_dump(*g), after_first);
  EXPECT_TRUE(run_migrations(*g).ok());
  EXPECT_EQ(testing::schema_dump(*g), after_first);
  EXPECT_EQ(count(*g, "SELECT COUNT(*) FROM retention_config"), 1);
}

TEST(Migrations, EnsureColumnComparesNamesExactly) {
  TempDir dir;
  auto path = dir / "t.db";
  {
    auto c = testing::raw_open(path, store_key_hex(kIdentityA, ""));
    ASSERT_TRUE(c.conn()
                    .execute_batch("CREATE TABLE pii_patterns (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                   "country_code TEXT NOT NULL DEFAULT 'ALL', entity_name TEXT NOT NULL, "
                                   "regex_pattern TEXT NOT NULL, pii_type TEXT NOT NULL, Validator TEXT)")
                    .ok());
  }
  auto db = open_database(path, options_for(kIdentityA));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error(), "Add pii_patterns.validator failed: duplicate column name: validator");

  // Present under exactly its name: nothing to do.
  auto c = testing::raw_open(path, store_key_hex(kIdentityA, ""));
  EXPECT_TRUE(ensure_column(c.conn(), "pii_patterns", "Validator", "TEXT").ok());
  auto missing = ensure_column(c.conn(), "no_such_table", "x", "TEXT");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Add no_such_table.x failed: no such table: no_such_table");
}

TEST(Migrations, DeletingASessionDeletesItsFindingsAndInventory) {
  TempDir dir;
  auto db = open_database(dir / "t.db", options_for(kIdentityA));
  ASSERT_TRUE(db.ok()) << db.error();
  auto g = (*db)->lock();
  ASSERT_TRUE(g->execute_batch(R"SQL(
    INSERT INTO scan_sessions_history (id, host_ids, mode, created_at) VALUES ('s1', '[]', 'regex', 'now'),
      ('s2', '[]', 'regex', 'now');
    INSERT INTO scan_findings_history (id, session_id, host_id, host_name, database_name, table_name, column_name,
      pii_type, matched_value, scan_timestamp) VALUES ('f1', 's1', 'h', 'n', 'd', 't', 'c', 'email', 'v', 'ts'),
      ('f2', 's2', 'h', 'n', 'd', 't', 'c', 'email', 'v', 'ts');
    INSERT INTO scan_table_inventory (session_id, host_id, host_name, database_name, table_name,
      finding_count, scanned_at) VALUES ('s1', 'h', 'n', 'd', 't', 1, 'ts'), ('s2', 'h', 'n', 'd', 't', 1, 'ts');
  )SQL")
                  .ok());
  ASSERT_TRUE(g->execute("DELETE FROM scan_sessions_history WHERE id = ?1", {"s1"}).ok());
  EXPECT_EQ(count(*g, "SELECT COUNT(*) FROM scan_findings_history"), 1);
  EXPECT_EQ(count(*g, "SELECT COUNT(*) FROM scan_table_inventory"), 1);
  EXPECT_EQ(*g->query_one("SELECT session_id FROM scan_findings_history")->text(0), "s2");
  // A finding of an unknown session is refused.
  auto orphan = g->execute(
      "INSERT INTO scan_findings_history (id, session_id, host_id, host_name, database_name, table_name, "
      "column_name, pii_type, matched_value, scan_timestamp) VALUES ('f3', 'nope', 'h', 'n', 'd', 't', 'c', "
      "'e', "
      "'v', 'ts')");
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
}

TEST(PatternRegistryRows, ReadsPositionsAndRefusesNullsAndWideIntegers) {
  TempDir dir;
  auto db = open_database(dir / "t.db", options_for(kIdentityA));
  ASSERT_TRUE(db.ok()) << db.error();
  auto g = (*db)->lock();
  const char* select =
      "SELECT ?1, 'IN', 'Aadhaar', '\\d{12}', 'aadhaar', ?2, NULL, ?3, NULL, 'Sensitive', 'high', 'Mask', 1, "
      "0, 1, "
      "'India', 'DPDP', 'c', 'u'";
  auto ok = g->query_one(select, {7, 9, "[\"uid\",\"aadhaar\"]"});
  ASSERT_TRUE(ok.ok());
  auto rec = read_pattern_registry_row(*ok);
  ASSERT_TRUE(rec.ok()) << rec.error();
  EXPECT_EQ(rec->id, 7);
  EXPECT_EQ(rec->weight, 9);
  EXPECT_EQ(rec->context_keywords, nlohmann::json::parse(R"(["uid","aadhaar"])"));
  EXPECT_FALSE(rec->validator.has_value());
  EXPECT_EQ(rec->country_name, "India");

  auto not_json = read_pattern_registry_row(*g->query_one(select, {7, 9, "uid, aadhaar"}));
  ASSERT_TRUE(not_json.ok());
  EXPECT_FALSE(not_json->context_keywords.has_value());

  EXPECT_FALSE(read_pattern_registry_row(*g->query_one(select, {7, 5000000000LL, "[]"})).ok());
  EXPECT_FALSE(read_pattern_registry_row(*g->query_one(select, {7, nullptr, "[]"})).ok());
}

}  // namespace
}  // namespace tarnwell::storage
