// The pattern registry commands and the country and region switches folded
// into its views.
#include <string>

#include "server/handlers_policy/policy_fixture.hpp"

namespace tarnwell::server::testing {
namespace {
using nlohmann::json;

json pattern(const std::string& country, const std::string& name) {
  return {{"countryCode", country},
          {"entityName", name},
          {"regexPattern", "\\d{4}"},
          {"piiType", "Custom"},
          {"weight", 3}};
}

class PatternRegistryTest : public PolicyTest {};

TEST_F(PatternRegistryTest, ViewsFoldCountryAndRegionSwitchesInOrder) {
  // An inactive pattern: the plain view shows its own switch, a country
  // switch overrides it in the country view, a region switch both in the
  // region view.
  ASSERT_EQ(ok("save_pattern", {{"pattern", pattern("IN", "Probe Id")}})["rows_affected"], 1);
  sql("UPDATE pii_patterns SET is_active = 0 WHERE entity_name = 'Probe Id'");
  ok("update_country_policy", {{"countryCode", "IN"}, {"piiEntityName", "Probe Id"}, {"isEnabled", true}});
  ok("update_region_policy",
     {{"countryCode", "IN"}, {"regionCode", "MH"}, {"piiEntityName", "Probe Id"}, {"isEnabled", false}});

  auto status = [&](const json& args) {
    auto rows = rows_named(ok("get_pattern_registry", args), "Probe Id");
    EXPECT_EQ(rows.size(), 1u) << args.dump();
    return rows.empty() ? json() : rows[0]["current_status"];
  };
  EXPECT_EQ(status(json::object()), false);
  EXPECT_EQ(status({{"country", "IN"}}), true);
  EXPECT_EQ(status({{"country", "IN"}, {"region", "MH"}}), false);
  EXPECT_EQ(status({{"country", "IN"}, {"region", "KA"}}), true);  // no switch in that region
  EXPECT_EQ(status({{"region", "MH"}}), false);                    // a region alone changes nothing
  EXPECT_EQ(status({{"country", "  "}}), false);                   // blank counts as absent

  auto in_view = ok("get_pattern_registry", {{"country", "IN"}});
  for (const auto& r : in_view) EXPECT_EQ(r["country_code"], "IN");
  auto row = rows_named(in_view, "Probe Id")[0];
  EXPECT_EQ(row["country_name"], "India");
  EXPECT_EQ(row["is_active"], false);
  EXPECT_EQ(row["is_global"], false);
  EXPECT_EQ(row["weight"], 3);
  // Keys in byte order, every member present.
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 19u);

  EXPECT_EQ(ok("get_pattern_registry", {{"country", "ALL"}}), json::array());
  for (const auto& r : ok("get_pattern_registry")) EXPECT_NE(r["country_code"], "ALL");
}

TEST_F(PatternRegistryTest, StoredKeywordsReadBackOnlyAsListsOfStrings) {
  ok("save_pattern", {{"pattern", pattern("IN", "Kw")}});
  const std::pair<const char*, json> cases[] = {
      {"[\"uid\",\"aadhaar\"]", json{"uid", "aadhaar"}},
      {" \t[\"a\"]\n", json{"a"}},
      {"uid", nullptr},
      {"[1]", nullptr},
      {"{\"a\":1}", nullptr},
      {"\"uid\"", nullptr},
      {"[\"a\"] x", nullptr},
  };
  for (const auto& [stored, expected] : cases) {
    sql("UPDATE pii_patterns SET context_keywords = ?1 WHERE entity_name = 'Kw'", {stored});
    EXPECT_EQ(rows_named(ok("get_pattern_registry"), "Kw")[0]["context_keywords"], expected) << stored;
  }
  sql("UPDATE pii_patterns SET context_keywords = NULL WHERE entity_name = 'Kw'");
  EXPECT_EQ(rows_named(ok("get_pattern_registry"), "Kw")[0]["context_keywords"], nullptr);
}

TEST_F(PatternRegistryTest, SaveStoresWhatWasSentAndComputesOnlyMissingClassification) {
  json p = pattern("all", "Staff Email ");  // lower-case "all" is a country like any other
  p["contextKeywords"] = {"mail", "e\"mail"};
  p["classificationLabel"] = "";
  EXPECT_EQ(ok("save_pattern", {{"pattern", p}}), (json{{"rows_affected", 1}, {"success", true}}));
  auto g = db_->lock();
  auto row = g->query_one(
      "SELECT country_code, entity_name, context_keywords, classification_label, sensitivity_level, "
      "protection_required, is_global, is_active, validator FROM pii_patterns WHERE entity_name = 'Staff "
      "Email '");
  ASSERT_TRUE(row.ok()) << row.error();  // the trailing space is kept
  EXPECT_EQ(*row->text(0), "all");
  EXPECT_EQ(*row->text(2), R"(["mail","e\"mail"])");
  EXPECT_EQ(*row->text(3), "");
  EXPECT_FALSE(row->text(4)->empty());
  EXPECT_FALSE(row->text(5)->empty());
  EXPECT_EQ(*row->i64(6), 0);
  EXPECT_EQ(*row->i64(7), 1);
  EXPECT_TRUE(row->at(8).is_null());
}

TEST_F(PatternRegistryTest, SaveTakesTheArrayFormAndTheTopLevelPayload) {
  json arr = {nullptr, "IN",      "Arr",    "\\d",   "Custom", 1,
              "luhn",  json{"a"}, "Medium", nullptr, nullptr,  nullptr};
  EXPECT_EQ(ok("save_pattern", {{"pattern", arr}})["rows_affected"], 1);
  EXPECT_EQ(ok("save_pattern", pattern(" ALL", "Top"))["rows_affected"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pii_patterns WHERE entity_name IN ('Arr', 'Top')"), 2);

  json updated = pattern("IN", "Arr2");
  updated["id"] = count("SELECT id FROM pii_patterns WHERE entity_name = 'Arr'");
  EXPECT_EQ(ok("save_pattern", {{"pattern", updated}})["rows_affected"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pii_patterns WHERE entity_name = 'Arr2' AND validator IS NULL"), 1);
  updated["id"] = 987654321;
  EXPECT_EQ(ok("save_pattern", {{"pattern", updated}})["rows_affected"], 0);
}

TEST_F(PatternRegistryTest, GlobalRowsAreNeverWrittenById) {
  const auto global_id = count("SELECT MIN(id) FROM pii_patterns WHERE country_code = 'ALL'");
  ASSERT_GT(global_id, 0);
  auto before = count("SELECT COUNT(*) FROM pii_patterns WHERE country_code = 'ALL' AND is_active = 1");
  json p = pattern("IN", "Hijack");
  p["id"] = global_id;
  EXPECT_EQ(ok("save_pattern", {{"pattern", p}})["rows_affected"], 0);
  EXPECT_EQ(ok("toggle_pattern", {{"id", global_id}, {"isActive", false}})["rows_affected"], 0);
  EXPECT_EQ(ok("delete_pattern", {{"id", global_id}})["rows_affected"], 0);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM pii_patterns WHERE id = ?1 AND country_code = 'ALL' AND entity_name != "
            "'Hijack'",
            {global_id}),
      1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pii_patterns WHERE country_code = 'ALL' AND is_active = 1"), before);

  ok("save_pattern", {{"pattern", pattern("IN", "Mine")}});
  const auto mine = count("SELECT id FROM pii_patterns WHERE entity_name = 'Mine'");
  EXPECT_EQ(ok("toggle_pattern", {{"id", mine}, {"isActive", false}})["rows_affected"], 1);
  EXPECT_EQ(count("SELECT is_active FROM pii_patterns WHERE id = ?1", {mine}), 0);
  EXPECT_EQ(ok("delete_pattern", {{"id", mine}})["rows_affected"], 1);
}

TEST_F(PatternRegistryTest, BulkToggleAllChangesEveryCountryRowAndNoGlobalOne) {
  const auto globals_on =
      count("SELECT COUNT(*) FROM pii_patterns WHERE country_code = 'ALL' AND is_active = 1");
  const auto country_rows = count("SELECT COUNT(*) FROM pii_patterns WHERE country_code != 'ALL'");
  ASSERT_GT(country_rows, 0);
  EXPECT_EQ(ok("bulk_toggle_patterns", {{"countryCode", "ALL"}, {"isActive", false}})["rows_affected"],
            country_rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pii_patterns WHERE country_code != 'ALL' AND is_active = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pii_patterns WHERE country_code = 'ALL' AND is_active = 1"),
            globals_on);

  const auto india = count("SELECT COUNT(*) FROM pii_patterns WHERE country_code = 'IN'");
  EXPECT_EQ(ok("bulk_toggle_patterns", {{"countryCode", "IN"}, {"isActive", true}})["rows_affected"], india);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pii_patterns WHERE is_active = 1 AND country_code != 'ALL'"), india);
}

TEST_F(PatternRegistryTest, SeedingInsertsOnlyMissingPairsAndKeepsRowsBeforeAFailure) {
  sql("DELETE FROM pii_patterns");
  auto first = ok("seed_default_patterns")["rows_affected"].get<std::int64_t>();
  EXPECT_GT(first, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pii_patterns"), first);
  EXPECT_EQ(ok("seed_default_patterns")["rows_affected"], 0);
  // Seeded rows carry the type's display name and a computed classification.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pii_patterns WHERE classification_label IS NULL OR pii_type = ''"),
            0);

  sql("DELETE FROM pii_patterns");
  sql("CREATE TRIGGER stop_at_five BEFORE INSERT ON pii_patterns "
      "WHEN (SELECT COUNT(*) FROM pii_patterns) >= 5 BEGIN SELECT RAISE(ABORT, 'boom'); END");
  EXPECT_EQ(err("seed_default_patterns", json::object()), "seed default pattern failed: boom");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pii_patterns"), 5);
}

TEST_F(PatternRegistryTest, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
  const auto rows = count("SELECT COUNT(*) FROM pii_patterns");
  json no_weight = pattern("IN", "X");
  no_weight.erase("weight");
  json wide_weight = pattern("IN", "X");
  wide_weight["weight"] = 2147483648LL;
  json frac_weight = pattern("IN", "X");
  frac_weight["weight"] = 1.5;
  const std::tuple<const char*, json, std::string> cases[] = {
      {"save_pattern",
       {{"pattern", nullptr}},
       "invalid pattern: invalid type: null, expected struct PiiPatternInput"},
      {"save_pattern", {{"pattern", no_weight}}, "invalid pattern: missing field `weight`"},
      {"save_pattern", {{"pattern", wide_weight}}, "invalid pattern: invalid value: integer `2147483648`"},
      {"save_pattern", {{"pattern", frac_weight}}, "invalid pattern: invalid type: floating point `1.5`"},
      {"save_pattern", {{"pattern", json{nullptr, "IN", "X"}}}, "invalid pattern: invalid length 3"},
      {"save_pattern",
       {{"pattern", pattern(" ", "X")}},
       "Country-specific patterns require a concrete country code."},
      {"save_pattern",
       {{"pattern", pattern("ALL", "X")}},
       "Country-specific patterns require a concrete country code."},
      {"delete_pattern", {{"id", "5"}}, "id required"},
      {"delete_pattern", {{"id", 1.0}}, "id required"},
      {"delete_pattern", {{"id", 9223372036854775808ULL}}, "id required"},
      {"delete_pattern", json::object(), "id required"},
      {"toggle_pattern", {{"id", 1}, {"isActive", 1}}, "isActive required"},
      {"toggle_pattern", {{"isActive", true}}, "id required"},
      {"bulk_toggle_patterns", {{"isActive", true}}, "countryCode required"},
      {"bulk_toggle_patterns", {{"countryCode", 7}, {"isActive", true}}, "countryCode required"},
      {"bulk_toggle_patterns", {{"countryCode", "IN"}, {"isActive", 0}}, "isActive required"},
      {"get_country_policy", json::object(), "countryCode required"},
      {"update_country_policy", {{"countryCode", "IN"}, {"isEnabled", true}}, "piiEntityName required"},
      {"update_country_policy", {{"countryCode", "IN"}, {"piiEntityName", "A"}}, "isEnabled required"},
      {"get_region_policy", {{"countryCode", "IN"}, {"regionCode", "   "}}, "regionCode required"},
      {"update_region_policy",
       {{"countryCode", "IN"}, {"regionCode", "MH"}, {"piiEntityName", "A"}, {"isEnabled", 0}},
       "isEnabled required"},
  };
  for (const auto& [cmd, args, expected] : cases) {
    auto e = err(cmd, args);
    EXPECT_TRUE(e.starts_with(expected)) << cmd << " " << args.dump() << ": " << e;
  }
  // A request without a body reaches the handlers as null.
  EXPECT_EQ(run("delete_pattern", nullptr).error(), "id required");
  EXPECT_TRUE(run("save_pattern", nullptr).error().starts_with("invalid pattern: invalid type: null"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pii_patterns"), rows);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM pii_country_config") + count("SELECT COUNT(*) FROM pii_region_config"), 0);
}

TEST_F(PatternRegistryTest, CountrySwitchesAreUpsertsAndCountriesComeSortedByName) {
  auto args = json{{"countryCode", "IN"}, {"piiEntityName", "PAN"}, {"isEnabled", true}};
  EXPECT_EQ(ok("update_country_policy", args), (json{{"rows_affected", 1}, {"success", true}}));
  auto first = ok("get_country_policy", {{"countryCode", "IN"}});
  args["isEnabled"] = false;
  ok("update_country_policy", args);
  auto second = ok("get_country_policy", {{"countryCode", "IN"}});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["is_enabled"], false);
  EXPECT_NE(second[0]["id"], first[0]["id"]);
  EXPECT_EQ(ok("get_country_policy", {{"countryCode", "FR"}}), json::array());

  ok("update_region_policy",
     {{"countryCode", "IN"}, {"regionCode", "MH"}, {"piiEntityName", "PAN"}, {"isEnabled", true}});
  auto region = ok("get_region_policy", {{"countryCode", "IN"}, {"regionCode", "MH"}});
  ASSERT_EQ(region.size(), 1u);
  EXPECT_EQ(region[0]["region_code"], "MH");
  EXPECT_EQ(region[0]["is_enabled"], true);

  auto countries = ok("get_countries_list");
  ASSERT_GT(countries.size(), 100u);
  for (std::size_t i = 1; i < countries.size(); ++i)
    EXPECT_LE(countries[i - 1]["country_name"].get<std::string>(),
              countries[i]["country_name"].get<std::string>());
  for (const auto& c : countries)
    if (c["country_code"] == "IN") {
      EXPECT_EQ(c["is_default"], true);
    }
}

}  // namespace
}  // namespace tarnwell::server::testing
