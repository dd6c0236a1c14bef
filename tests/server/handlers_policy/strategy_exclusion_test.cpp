// Scan strategies, database exclusions, and what every policy command
// answers when the store fails under it.
#include <string>

#include "server/handlers_policy/policy_fixture.hpp"

namespace tarnwell::server::testing {
namespace {
using nlohmann::json;

class StrategyTest : public PolicyTest {};

TEST_F(StrategyTest, SaveFillsDefaultsAndResavingKeepsTheIdAndResetsNumbers) {
  auto saved = ok("save_scan_strategy", {{"strategy", {{"db_source", "orders "}}}});
  EXPECT_EQ(saved["row_limit"], 1);
  EXPECT_EQ(saved["rows_per_batch"], 100);
  EXPECT_EQ(saved["scan_offset"], 0);
  EXPECT_EQ(saved["tables_per_batch"], 1);
  EXPECT_EQ(saved["db_source"], "orders ");
  EXPECT_EQ(saved.size(), 7u);

  auto changed =
      ok("save_scan_strategy",
         {{"dbSource", "orders "}, {"rowLimit", 50}, {"rowsPerBatch", nullptr}, {"tablesPerBatch", 4}});
  EXPECT_EQ(changed["id"], saved["id"]);
  EXPECT_EQ(changed["row_limit"], 50);
  EXPECT_EQ(changed["rows_per_batch"], 100);
  EXPECT_EQ(changed["tables_per_batch"], 4);

  sql("UPDATE scan_settings SET last_updated = '2000-01-01 00:00:00'");
  auto reset = ok("save_scan_strategy", {{"strategy", {{"db_source", "orders "}}}});
  EXPECT_EQ(reset["id"], saved["id"]);
  EXPECT_EQ(reset["row_limit"], 1);
  EXPECT_EQ(reset["tables_per_batch"], 1);
  EXPECT_NE(reset["last_updated"], "2000-01-01 00:00:00");

  // Found only under the exact name; newest first in the list.
  EXPECT_EQ(ok("get_scan_strategy", {{"dbSource", "orders"}}), nullptr);
  EXPECT_EQ(ok("get_scan_strategy", {{"dbSource", "orders "}}), reset);
  ok("save_scan_strategy", {{"strategy", {{"db_source", "old"}}}});
  sql("UPDATE scan_settings SET last_updated = '1999-01-01 00:00:00' WHERE db_source = 'old'");
  auto all = ok("get_scan_strategies", nullptr);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["db_source"], "orders ");
  EXPECT_EQ(ok("delete_scan_strategy", {{"dbSource", "orders "}}), nullptr);
  EXPECT_EQ(ok("delete_scan_strategy", {{"dbSource", "nothing"}}), nullptr);
  EXPECT_EQ(ok("get_scan_strategies").size(), 1u);
}

TEST_F(StrategyTest, BadStrategiesAreRefusedAndNothingIsWritten) {
  const std::pair<json, std::string> saves[] = {
      {{{"strategy", nullptr}},
       "invalid scan strategy: invalid type: null, expected struct ScanStrategyInput"},
      {{{"strategy", json{"a"}}}, "invalid scan strategy: invalid type: sequence"},
      {{{"strategy", {{"row_limit", 5}}}}, "invalid scan strategy: missing field `db_source`"},
      {{{"strategy", {{"db_source", 5}}}}, "invalid scan strategy: invalid type: integer `5`"},
      {{{"strategy", {{"db_source", "a"}, {"row_limit", 2147483648LL}}}},
       "invalid scan strategy: invalid value"},
      {{{"strategy", {{"db_source", "a"}, {"scan_offset", 1.5}}}}, "invalid scan strategy: invalid type"},
      {{{"strategy", {{"db_source", "   "}}}}, "db_source required"},
  };
  for (const auto& [args, expected] : saves) {
    auto e = err("save_scan_strategy", args);
    EXPECT_TRUE(e.starts_with(expected)) << args.dump() << ": " << e;
  }
  for (const char* cmd : {"get_scan_strategy", "delete_scan_strategy"}) {
    EXPECT_EQ(err(cmd, {{"dbSource", "   "}}), "dbSource required");
    EXPECT_EQ(err(cmd, {{"dbSource", 4}}), "dbSource required");
    EXPECT_EQ(run(cmd, nullptr).error(), "dbSource required");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_settings"), 0);
}

class ExclusionTest : public PolicyTest {};

TEST_F(ExclusionTest, RowsAreAddedListedFilteredAndDeleted) {
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(ok("add_exclusion", {{"dbName", "sales"}, {"tableName", "cards"}, {"dbSource", "a"}}),
              (json{{"rows_affected", 1}, {"success", true}}));
  ok("add_exclusion", {{"dbName", "hr"}, {"tableName", "  "}, {"dbSource", "B"}});
  sql("UPDATE config_db_exclusions SET created_at = '2001-01-01 00:00:00' WHERE db_name = 'hr'");

  auto all = ok("get_exclusions", {{"dbSource", " "}});  // a blank filter is no filter
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2]["db_name"], "hr");  // oldest last
  EXPECT_EQ(all[2]["table_name"], nullptr);
  EXPECT_NE(all[0]["id"], all[1]["id"]);
  EXPECT_EQ(all[0].size(), 5u);
  EXPECT_EQ(ok("get_exclusions", {{"dbSource", "a"}}).size(), 2u);
  EXPECT_EQ(ok("get_exclusion_sources", json::object()), (json{"B", "a"}));  // byte order

  EXPECT_EQ(ok("delete_exclusion", {{"id", all[0]["id"]}})["rows_affected"], 1);
  EXPECT_EQ(ok("delete_exclusion", {{"id", 123456}})["rows_affected"], 0);
  EXPECT_EQ(ok("get_exclusions").size(), 2u);
}

TEST_F(ExclusionTest, BadArgumentsAreRefusedInTheirOrder) {
  const std::tuple<const char*, json, const char*> cases[] = {
      {"add_exclusion", json::object(), "dbName required"},
      {"add_exclusion", {{"dbName", " "}, {"dbSource", "a"}}, "dbName required"},
      {"add_exclusion", {{"dbName", "x"}}, "dbSource required"},
      {"add_exclusion", {{"dbName", "x"}, {"dbSource", 3}}, "dbSource required"},
      {"delete_exclusion", {{"id", "12"}}, "id required"},
      {"delete_exclusion", {{"id", 2.5}}, "id required"},
  };
  for (const auto& [cmd, args, expected] : cases) EXPECT_EQ(err(cmd, args), expected) << args.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM config_db_exclusions"), 0);
}

TEST_F(PolicyTest, StoreFailuresGiveEachCommandsOwnText) {
  // Values of the wrong kind where a reader needs a text or an integer, and
  // writes refused by triggers.
  sql("INSERT INTO config_db_exclusions (db_name, table_name, db_source) VALUES (X'41', NULL, 'a')");
  sql("INSERT INTO scan_settings (db_source, row_limit) VALUES ('s', 'many')");
  sql("INSERT INTO pii_country_config (country_code, pii_entity_name, is_enabled) VALUES ('IN', X'41', 1)");
  sql("INSERT INTO pii_region_config (country_code, region_code, pii_entity_name, is_enabled) "
      "VALUES ('IN', 'MH', X'41', 1)");
  sql("UPDATE pii_patterns SET weight = 'heavy' WHERE id = (SELECT MIN(id) FROM pii_patterns WHERE "
      "country_code != "
      "'ALL')");
  sql("UPDATE countries_ref SET is_default = 'yes' WHERE country_code = 'IN'");
  for (const char* t : {"config_db_exclusions", "pii_country_config", "pii_region_config", "pii_patterns"})
    fail_writes(t);
  fail_writes("pii_patterns", "UPDATE");
  fail_writes("pii_patterns", "DELETE");
  fail_writes("config_db_exclusions", "DELETE");
  fail_writes("scan_settings", "DELETE");

  const auto cid = count("SELECT MAX(id) FROM pii_patterns WHERE country_code != 'ALL'");
  const std::tuple<const char*, json, const char*> cases[] = {
      {"get_pattern_registry", json::object(), "collect get_pattern_registry failed: "},
      {"get_countries_list", json::object(), "collect get_countries_list failed: "},
      {"get_country_policy", {{"countryCode", "IN"}}, "collect get_country_policy failed: "},
      {"get_region_policy",
       {{"countryCode", "IN"}, {"regionCode", "MH"}},
       "collect get_region_policy failed: "},
      {"get_exclusions", json::object(), "collect get_exclusions failed: "},
      {"get_scan_strategies", json::object(), "collect get_scan_strategies failed: "},
      {"get_scan_strategy", {{"dbSource", "s"}}, "query get_scan_strategy failed: "},
      {"save_pattern",
       {{"pattern",
         {{"countryCode", "IN"},
          {"entityName", "n"},
          {"regexPattern", "x"},
          {"piiType", "t"},
          {"weight", 1}}}},
       "insert pattern failed: boom"},
      {"save_pattern",
       {{"pattern",
         {{"id", cid},
          {"countryCode", "IN"},
          {"entityName", "n"},
          {"regexPattern", "x"},
          {"piiType", "t"},
          {"weight", 1}}}},
       "update pattern failed: boom"},
      {"delete_pattern", {{"id", cid}}, "delete pattern failed: boom"},
      {"toggle_pattern", {{"id", cid}, {"isActive", true}}, "toggle pattern failed: boom"},
      {"bulk_toggle_patterns",
       {{"countryCode", "IN"}, {"isActive", true}},
       "bulk toggle patterns failed: boom"},
      {"update_country_policy",
       {{"countryCode", "IN"}, {"piiEntityName", "A"}, {"isEnabled", true}},
       "update country policy failed: boom"},
      {"update_region_policy",
       {{"countryCode", "IN"}, {"regionCode", "MH"}, {"piiEntityName", "A"}, {"isEnabled", true}},
       "update region policy failed: boom"},
      {"add_exclusion", {{"dbName", "x"}, {"dbSource", "a"}}, "insert exclusion failed: boom"},
      {"delete_exclusion",
       {{"id", count("SELECT MIN(id) FROM config_db_exclusions")}},
       "delete exclusion failed: boom"},
      {"delete_scan_strategy", {{"dbSource", "s"}}, "delete scan strategy failed: boom"},
  };
  for (const auto& [cmd, args, expected] : cases) {
    auto e = err(cmd, args);
    EXPECT_TRUE(e.starts_with(expected)) << cmd << ": " << e;
  }

  sql("DROP TABLE config_db_exclusions");
  sql("DROP TABLE scan_settings");
  EXPECT_TRUE(
      err("get_exclusions", json::object()).starts_with("prepare get_exclusions failed: no such table"));
  EXPECT_TRUE(
      err("get_exclusion_sources", json::object()).starts_with("prepare get_exclusion_sources failed: "));
  EXPECT_TRUE(err("save_scan_strategy", {{"dbSource", "x"}}).starts_with("save scan strategy failed: "));
  EXPECT_TRUE(err("get_scan_strategies", json::object()).starts_with("prepare get_scan_strategies failed: "));
}

}  // namespace
}  // namespace tarnwell::server::testing
