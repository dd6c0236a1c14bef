// The findings store on the real encrypted store: batches all or nothing,
// key paging, filters that treat outside text as data, and row mapping.
#include "storage/findings_store.hpp"

#include <gtest/gtest.h>

#include <map>

#include "scanner/pii_rules.hpp"
#include "store_test_support.hpp"

namespace tarnwell::storage {
namespace {

using models::FindingRecord;
using models::PiiKind;
using models::PiiType;
using models::Severity;
using testing::kIdentityA;
using testing::options_for;
using testing::TempDir;

models::FindingTime at(std::int64_t seconds, std::int64_t nanos = 0) {
  return models::FindingTime(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

FindingRecord finding(std::string id, PiiType type = PiiType(PiiKind::Email), Severity sev = Severity::High) {
  FindingRecord f;
  f.id = std::move(id);
  f.host_id = "h1";
  f.host_name = "db-host";
  f.database_name = "sales";
  f.table_name = "customers";
  f.column_name = "email";
  f.pii_type = std::move(type);
  f.severity = sev;
  f.matched_value = "a@example.com";
  f.confidence = 90;
  f.scan_timestamp = at(1700000000);
  f.classification = scanner::classification_for_pii_type(f.pii_type);
  return f;
}

class FindingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_database(dir_ / "t.db", options_for(kIdentityA));
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = *db;
    store_ = std::make_unique<SqliteFindingsStore>(db_);
    ASSERT_TRUE(
        sql("INSERT INTO scan_sessions_history (id, host_ids, mode, created_at) VALUES ('s1', '[]', 'regex', "
            "'now'), "
            "('s2', '[]', 'regex', 'now')"));
  }
  bool sql(const std::string& batch) { return db_->lock()->execute_batch(batch).ok(); }
  Row row(const std::string& q, const Params& p = {}) { return *db_->lock()->query_one(q, p); }
  // Inserts a raw row the store's own writer would never produce; values
  // are SQL literals replacing the defaults.
  void raw_finding(const std::string& id, std::map<std::string, std::string> overrides) {
    std::map<std::string, std::string> cols = {{"session_id", "'s1'"},
                                               {"host_id", "'h'"},
                                               {"host_name", "'n'"},
                                               {"database_name", "'d'"},
                                               {"table_name", "'t'"},
                                               {"column_name", "'c'"},
                                               {"pii_type", "'email'"},
                                               {"matched_value", "'v'"},
                                               {"scan_timestamp", "'2024-01-01T00:00:00+00:00'"}};
    for (auto& [k, v] : overrides) cols[k] = v;
    std::string names = "id", values = "'" + id + "'";
    for (const auto& [k, v] : cols) {
      names += ", " + k;
      values += ", " + v;
    }
    ASSERT_TRUE(sql("INSERT INTO scan_findings_history (" + names + ") VALUES (" + values + ")")) << names;
  }
  std::vector<std::string> ids(const FindingsQuery& q) {
    auto page = store_->query_findings(q);
    EXPECT_TRUE(page.ok()) << page.error();
    std::vector<std::string> out;
    if (page)
      for (const auto& f : page->items) out.push_back(f.id);
    return out;
  }

  TempDir dir_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<SqliteFindingsStore> store_;
};

TEST_F(FindingsStoreTest, RoundTripKeepsEveryStoredField) {
  auto full = finding("f1", PiiType::custom("Loyalty \"Gold\" Id"), Severity::Critical);
  full.compliance_tags = {"GDPR", "PCI DSS"};
  full.country_code = "DE";
  full.scan_session_id = "s1";
  full.vault_entry_id = "v9";
  full.is_masked = true;
  full.row_number = 42;
  full.last_modified_at = "2024-05-01";
  full.scan_timestamp = at(1700000000, 123000000);
  auto plain = finding("f2", PiiType(PiiKind::PanCard), Severity::Low);
  plain.sector = "retail";            // not stored
  plain.full_row = nlohmann::json{};  // not stored
  ASSERT_TRUE(store_->insert_findings("s1", {full, plain}).ok());

  auto stored =
      row("SELECT pii_type, scan_timestamp, compliance_tags, is_masked FROM scan_findings_history "
          "WHERE id = 'f1'");
  EXPECT_EQ(*stored.text(0), R"({"custom":"Loyalty \"Gold\" Id"})");
  EXPECT_EQ(*stored.text(1), "2023-11-14T22:13:20.123+00:00");
  EXPECT_EQ(*stored.text(2), R"(["GDPR","PCI DSS"])");
  EXPECT_EQ(*stored.i64(3), 1);
  auto bare =
      row("SELECT pii_type, compliance_tags, is_masked, row_number FROM scan_findings_history WHERE id='f2'");
  EXPECT_EQ(*bare.text(0), "pan_card");
  EXPECT_EQ(*bare.text(1), "[]");
  EXPECT_TRUE(bare.at(2).is_null());
  EXPECT_TRUE(bare.at(3).is_null());

  FindingsQuery q;
  q.session_id = "s1";
  q.limit = 10;
  auto page = store_->query_findings(q);
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(page->items.size(), 2u);
  plain.sector.reset();
  plain.full_row.reset();
  EXPECT_EQ(page->items[0], full);
  EXPECT_EQ(page->items[1], plain);
  EXPECT_FALSE(page->next_cursor.has_value());
  EXPECT_EQ(store_->backend_name(), "sqlite");
}

TEST_F(FindingsStoreTest, BatchIsStoredWholeOrNotAtAll) {
  EXPECT_TRUE(store_->insert_findings("s1", {}).ok());
  auto bad = finding("f2");
  bad.matched_value = "x";
  // The second row's session does not exist, so the batch must vanish whole.
  ASSERT_TRUE(store_->insert_findings("s1", {finding("f0")}).ok());
  auto failed = store_->insert_findings("nope", {finding("f1"), bad});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "insert finding failed: FOREIGN KEY constraint failed");
  EXPECT_EQ(*row("SELECT COUNT(*) FROM scan_findings_history").i64(0), 1);
  EXPECT_FALSE(db_->lock()->in_transaction());

  // Same id again: the whole row is replaced, session included.
  auto moved = finding("f0");
  moved.matched_value = "b@example.com";
  ASSERT_TRUE(store_->insert_findings("s2", {moved}).ok());
  auto r = row("SELECT session_id, matched_value FROM scan_findings_history WHERE id='f0'");
  EXPECT_EQ(*r.text(0), "s2");
  EXPECT_EQ(*r.text(1), "b@example.com");
}

// Pages follow insertion order, not the ids, so findings stored between two
// pages (ids "0" and "zz" sort before and after the rest) come after the
// page already read instead of shifting it.
TEST_F(FindingsStoreTest, PagesInInsertionOrder) {
  ASSERT_TRUE(store_->insert_findings("s1", {finding("c"), finding("a"), finding("b")}).ok());
  FindingsQuery q;
  q.limit = 0;
  EXPECT_EQ(ids(q), (std::vector<std::string>{"c"}));
  q.limit = 2;
  auto first = store_->query_findings(q);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->items.size(), 2u);
  EXPECT_EQ(first->items[1].id, "a");
  EXPECT_EQ(first->next_cursor, "a");
  ASSERT_TRUE(store_->insert_findings("s1", {finding("0"), finding("zz")}).ok());
  q.after_id = *first->next_cursor;
  q.limit = 10;
  EXPECT_EQ(ids(q), (std::vector<std::string>{"b", "0", "zz"}));
  q.after_id = "zz";
  auto last = store_->query_findings(q);
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(last->items.empty());
  EXPECT_FALSE(last->next_cursor.has_value());
}

TEST_F(FindingsStoreTest, FiltersMatchAsDocumented) {
  auto pct = finding("p");
  pct.table_name = "50%_off";
  auto plain = finding("q", PiiType(PiiKind::Phone), Severity::Low);
  plain.table_name = "500 off";
  auto slash = finding("r");
  slash.column_name = "a\\b";
  ASSERT_TRUE(store_->insert_findings("s1", {pct, plain, slash}).ok());
  ASSERT_TRUE(store_->insert_findings("s2", {finding("z")}).ok());

  FindingsQuery q;
  q.limit = 10;
  q.session_id = "s1";
  q.severity = "HIGH";
  EXPECT_EQ(ids(q), (std::vector<std::string>{"p", "r"}));
  q.severity.reset();
  q.pii_type = "phone";
  EXPECT_EQ(ids(q), (std::vector<std::string>{"q"}));
  q.pii_type.reset();
  q.search = "0%_";
  EXPECT_EQ(ids(q), (std::vector<std::string>{"p"}));
  q.search = "a\\b";
  EXPECT_EQ(ids(q), (std::vector<std::string>{"r"}));
  q.search = "' OR 1=1 --";
  EXPECT_TRUE(ids(q).empty());
  q.search = "  ";
  EXPECT_EQ(ids(q).size(), 3u);
}

TEST_F(FindingsStoreTest, QueryTextNumbersItsParameters) {
  FindingsQuery none;
  auto b = build_findings_query(none);
  EXPECT_TRUE(b.sql.ends_with("FROM scan_findings_history WHERE 1=1 ORDER BY rowid ASC LIMIT ?1"));
  EXPECT_EQ(b.params, (Params{std::int64_t{1}}));

  FindingsQuery all;
  all.session_id = "s";
  all.after_id = "a";
  all.severity = "High";
  all.pii_type = "email";
  all.search = "x_y";
  all.limit = 7;
  b = build_findings_query(all);
  EXPECT_TRUE(b.sql.ends_with(
      " WHERE 1=1 AND session_id = ?1 AND rowid > (SELECT c.rowid FROM scan_findings_history c WHERE c.id = "
      "?2) AND severity = ?3 AND pii_type = ?4 AND (host_name LIKE ?5 "
      "ESCAPE '\\' OR database_name LIKE ?5 ESCAPE '\\' OR table_name LIKE ?5 ESCAPE '\\' OR column_name "
      "LIKE ?5 "
      "ESCAPE '\\' OR pii_type LIKE ?5 ESCAPE '\\') ORDER BY rowid ASC LIMIT ?6"))
      << b.sql;
  EXPECT_EQ(b.params, (Params{"s", "a", "high", "email", "%x\\_y%", std::int64_t{7}}));
}

TEST_F(FindingsStoreTest, OddStoredValuesReadBackSafely) {
  raw_finding("o1", {{"severity", "'urgent'"},
                     {"compliance_tags", "'GDPR'"},
                     {"confidence", "250"},
                     {"row_number", "-1"},
                     {"is_masked", "5000000000"}});
  raw_finding("o2", {{"scan_timestamp", "'2024-03-01T12:00:00.5+02:00'"}, {"pii_type", "'Some Free Text'"}});
  raw_finding("o3", {{"pii_type", "''"}});
  FindingsQuery q;
  q.limit = 10;
  auto page = store_->query_findings(q);
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(page->items.size(), 3u);
  const auto& o1 = page->items[0];
  EXPECT_EQ(o1.severity, Severity::Medium);
  EXPECT_TRUE(o1.compliance_tags.empty());
  EXPECT_EQ(o1.confidence, 100);
  EXPECT_FALSE(o1.row_number.has_value());
  EXPECT_FALSE(o1.is_masked.has_value());
  const auto& o2 = page->items[1];
  EXPECT_EQ(o2.scan_timestamp, at(1709294400 - 2 * 3600, 500000000));  // 10:00 UTC
  EXPECT_EQ(o2.pii_type, PiiType::custom("Some Free Text"));
  EXPECT_EQ(o2.classification, scanner::classification_for_pii_type(o2.pii_type));
  EXPECT_EQ(page->items[2].pii_type, PiiType::custom(""));

  // A damaged timestamp fails the read instead of turning into "now".
  raw_finding("o4", {{"scan_timestamp", "'yesterday'"}});
  auto damaged = store_->query_findings(q);
  ASSERT_FALSE(damaged.ok());
  EXPECT_NE(damaged.error().find("scan_timestamp"), std::string::npos) << damaged.error();
}

TEST_F(FindingsStoreTest, CountsAndReportsFailures) {
  ASSERT_TRUE(store_->insert_findings("s1", {finding("a"), finding("b")}).ok());
  EXPECT_EQ(*store_->count_session_findings("s1"), 2u);
  EXPECT_EQ(*store_->count_session_findings("unknown"), 0u);
  ASSERT_TRUE(sql("ALTER TABLE scan_findings_history RENAME TO moved_away"));
  auto failed = store_->count_session_findings("s1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "count findings failed: no such table: scan_findings_history");
}

TEST_F(FindingsStoreTest, PrunesOldFindingsInChunks) {
  std::vector<FindingRecord> batch;
  for (int i = 0; i < 12; ++i) {
    auto f = finding("old" + std::to_string(100 + i));
    f.scan_timestamp = at(1600000000 + i);
    batch.push_back(f);
  }
  auto fresh = finding("new");
  fresh.scan_timestamp = at(1800000000);
  batch.push_back(fresh);
  ASSERT_TRUE(store_->insert_findings("s1", batch).ok());
  const std::string cutoff = stored_finding_time(at(1700000000));
  std::vector<std::uint64_t> deleted;
  for (int i = 0; i < 4; ++i) deleted.push_back(*store_->prune_findings_before(cutoff, 5));
  EXPECT_EQ(deleted, (std::vector<std::uint64_t>{5, 5, 2, 0}));
  EXPECT_EQ(*store_->count_session_findings("s1"), 1u);
}

TEST_F(FindingsStoreTest, AggregatesBySeverityAndType) {
  ASSERT_TRUE(
      store_->insert_findings("s1", {finding("a"), finding("b", PiiType(PiiKind::Phone), Severity::Low)})
          .ok());
  raw_finding("c", {{"severity", "'High'"}});
  raw_finding("d", {{"severity", "'urgent'"}});
  raw_finding("e", {{"severity", "''"}});
  auto agg = store_->aggregate_session_findings("s1");
  ASSERT_TRUE(agg.ok()) << agg.error();
  EXPECT_EQ(agg->total, 5u);
  EXPECT_EQ(agg->high, 2u);
  EXPECT_EQ(agg->low, 1u);
  EXPECT_EQ(agg->medium, 0u);
  EXPECT_EQ(agg->critical, 0u);
  EXPECT_EQ(agg->by_pii_type, (std::map<std::string, std::uint64_t>{{"email", 4}, {"phone", 1}}));
  EXPECT_EQ(store_->aggregate_session_findings("none")->total, 0u);
}

TEST_F(FindingsStoreTest, TableInventoryUpsertsAndLists) {
  EXPECT_TRUE(store_->upsert_table_inventory({}).ok());
  TableInventoryEntry a{"s1", "h1", "zeta", "db", "t1", 0, "2024-01-01T00:00:00+00:00"};
  TableInventoryEntry b{"s1", "h2", "alpha", "db", "t9", 3, "2024-01-01T00:00:00+00:00"};
  ASSERT_TRUE(store_->upsert_table_inventory({a, b}).ok());
  a.host_name = "renamed";
  a.finding_count = 7;
  a.scanned_at = "2024-02-02T00:00:00+00:00";
  ASSERT_TRUE(store_->upsert_table_inventory({a}).ok());
  auto list = store_->list_table_inventory("s1");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, (std::vector<TableInventoryEntry>{b, a}));

  TableInventoryEntry orphan{"nope", "h", "n", "d", "t", 1, "x"};
  TableInventoryEntry fine{"s2", "h", "n", "d", "t", 1, "x"};
  auto failed = store_->upsert_table_inventory({fine, orphan});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "inventory upsert failed: FOREIGN KEY constraint failed");
  EXPECT_TRUE(store_->list_table_inventory("s2")->empty());
}

}  // namespace
}  // namespace tarnwell::storage
