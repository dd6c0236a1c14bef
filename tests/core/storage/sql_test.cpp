// The access layer every handler uses: typed binding, strict reading, and
// the texts callers rely on.
#include "storage/sql.hpp"

#include <gtest/gtest.h>

namespace tarnwell::storage {
namespace {

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_connection(":memory:");
    ASSERT_TRUE(c.ok()) << c.error();
    handle_ = std::move(*c);
    ASSERT_TRUE(conn()
                    .execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, score REAL, "
                                   "data BLOB, note TEXT)")
                    .ok());
  }
  Connection conn() { return handle_.conn(); }
  ConnectionHandle handle_;
};

TEST_F(SqlTest, BindsAndReadsEveryType) {
  std::optional<std::string> none;
  std::optional<std::int64_t> some = 42;
  auto changed = conn().execute("INSERT INTO t (id, name, score, data, note) VALUES (?1, ?2, ?3, ?4, ?5)",
                                {some, "alice", 2.5, Blob{0, 1, 2}, none});
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(conn().last_insert_rowid(), 42);

  auto row =
      conn().query_one("SELECT id, name, score, data, note FROM t WHERE name = ?1", {std::string("alice")});
  ASSERT_TRUE(row.ok()) << row.error();
  EXPECT_EQ(*row->i64(0), 42);
  EXPECT_EQ(*row->text(1), "alice");
  EXPECT_DOUBLE_EQ(*row->f64(2), 2.5);
  EXPECT_EQ(*row->at(3).as_blob(), (Blob{0, 1, 2}));
  EXPECT_EQ(*row->opt_text(4), std::nullopt);
  EXPECT_EQ(row->name(1), "name");

  // Text with an embedded NUL survives intact.
  ASSERT_TRUE(conn().execute("UPDATE t SET note = ?1", {std::string("a\0b", 3)}).ok());
  EXPECT_EQ(*conn().query_one("SELECT note FROM t")->text(0), std::string("a\0b", 3));
}

TEST_F(SqlTest, ReadersAreStrictAboutTypes) {
  ASSERT_TRUE(conn().execute("INSERT INTO t (id, name, note) VALUES (5000000000, NULL, '12')").ok());
  auto row = *conn().query_one("SELECT id, name, note FROM t");
  auto as_text = row.text(0);
  ASSERT_FALSE(as_text.ok());
  EXPECT_EQ(as_text.error(), "Invalid column type Integer at index: 0, name: id");
  EXPECT_EQ(row.text(1).error(), "Invalid column type Null at index: 1, name: name");
  EXPECT_FALSE(row.i64(2).ok());
  EXPECT_EQ(row.i32(0).error(), "Integer 5000000000 out of range at index 0");
  EXPECT_FALSE(row.text(9).ok());
}

TEST_F(SqlTest, FailureTextsCallersRelyOn) {
  auto none = conn().query_one("SELECT id FROM t WHERE id = ?1", {1});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), kQueryReturnedNoRows);
  auto opt = conn().query_optional("SELECT id FROM t WHERE id = ?1", {1});
  ASSERT_TRUE(opt.ok());
  EXPECT_FALSE(opt->has_value());

  EXPECT_EQ(conn().query_all("SELECT * FROM nope").error(), "no such table: nope");
  ASSERT_TRUE(conn().execute("INSERT INTO t (name) VALUES (?1)", {"bob"}).ok());
  EXPECT_EQ(conn().execute("INSERT INTO t (name) VALUES (?1)", {"bob"}).error(),
            "UNIQUE constraint failed: t.name");
  EXPECT_EQ(conn().execute("INSERT INTO t (name) VALUES (?1)", {}).error(),
            "Wrong number of parameters passed to query. Got 0, needed 1");
  EXPECT_FALSE(conn().execute("DELETE FROM t; DELETE FROM t").ok());
  EXPECT_EQ(*conn().query_one("SELECT COUNT(*) FROM t")->i64(0), 1) << "a refused batch runs nothing";
  EXPECT_EQ(conn().execute_batch("SELEC 1").error(), "near \"SELEC\": syntax error");
}

TEST_F(SqlTest, OutsideInputStaysData) {
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(conn().execute("INSERT INTO t (name) VALUES (?1)", {hostile}).ok());
  auto rows = conn().query_all("SELECT name FROM t WHERE name = ?1", {hostile});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*(*rows)[0].text(0), hostile);
}

TEST(SqlOpen, RefusesPathsWithNul) {
  auto c = open_connection(std::filesystem::path(std::string("/tmp/a\0b", 8)));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().find("nul byte"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell::storage
