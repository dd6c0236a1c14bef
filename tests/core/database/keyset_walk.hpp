#pragma once
// Walks through tables of the SQL test servers by keyset pages, as a scan
// does, for the connector tests that share the walk.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "database/connector.hpp"
#include "support/stop_and_join.hpp"

namespace tarnwell::database::testing {

// Pages through `table` by its integer key `key`, whose values count up
// from 1; answers how many rows came in that order. A failed page or a row
// out of order fails the test and ends the walk.
inline std::int64_t count_rows_in_key_order(DatabaseConnector& c, const std::string& db,
                                            const std::string& table, const std::string& key,
                                            std::uint64_t page_rows) {
  std::optional<nlohmann::json> after;
  std::int64_t next = 1;
  for (;;) {
    auto page = c.stream_rows_keyset(db, table, key, after, page_rows);
    EXPECT_TRUE(page.ok()) << database_error_display(page.error());
    if (!page.ok()) break;
    for (const auto& r : *page) {
      EXPECT_EQ(r.at(key), next);
      if (r.at(key) != next) return next - 1;
      ++next;
    }
    if (page->size() < page_rows) break;
    after = page->back().at(key);
  }
  return next - 1;
}

// Pages through `table` with a connector of its own for each pool size:
// reads ahead start only when the pool has a connection to spare, and
// paging never waits for one.
// `Connector` is MySqlConnector or PostgresConnector; the table holds `rows`
// rows keyed by `key`.
template <class Connector>
void walk_with_and_without_spare_connections(const ConnectionConfig& config, const std::string& db,
                                             const std::string& table, const std::string& key,
                                             std::size_t rows) {
  constexpr std::uint64_t kPageRows = 5000;
  for (const char* pool_max : {"50", "1"}) {
    ::setenv("TARNWELL_DB_POOL_MAX", pool_max, 1);
    Connector c;
    const bool connected = c.connect(config).ok();
    ::unsetenv("TARNWELL_DB_POOL_MAX");
    ASSERT_TRUE(connected) << pool_max;
    std::optional<nlohmann::json> after;
    std::size_t read = 0, most_ahead = 0;
    for (;;) {
      auto page = c.stream_rows_keyset(db, table, key, after, kPageRows);
      ASSERT_TRUE(page.ok()) << database_error_display(page.error());
      most_ahead = std::max(most_ahead, c.pages_read_ahead());
      read += page->size();
      if (page->size() < kPageRows) break;
      after = page->back().at(key);
    }
    EXPECT_EQ(read, rows) << pool_max;
    if (pool_max == std::string("1")) {
      EXPECT_EQ(most_ahead, 0u) << "a read ahead took the only connection";
    } else {
      EXPECT_GT(most_ahead, 0u);
    }
    // The next table's first question finds a connection at once.
    EXPECT_TRUE(c.get_primary_key_columns(db, table).ok()) << pool_max;
  }
}

}  // namespace tarnwell::database::testing
