// The built-in tables seed a real store through the store's seeding sources.

#include <gtest/gtest.h>

#include "core/storage/store_test_support.hpp"
#include "scanner/country_table.hpp"
#include "scanner/entity_classification.hpp"
#include "scanner/pii_rules.hpp"
#include "scanner/seed_registry.hpp"
#include "storage/database.hpp"
#include "storage/seed_data.hpp"

namespace tarnwell::scanner {
namespace {

storage::SeedSources sources_from_tables() {
  storage::SeedSources s;
  s.country_table = [] { return country_table_text(); };
  s.seed_patterns = [] {
    std::vector<storage::SeedPatternInput> out;
    for (const auto& r : seed_pattern_rows())
      out.push_back({r.country_code, r.entity_name, r.regex, r.pii_type, r.is_global, r.weight});
    return out;
  };
  s.severity_for_pii_type = [](const models::PiiType& t) { return severity_for_pii_type(t); };
  s.classify_entity_name = [](std::string_view text) {
    auto c = classify_entity_name(text);
    return storage::PatternCriticality{std::string(c.classification_label), std::string(c.sensitivity_level),
                                       std::string(c.protection_required)};
  };
  return s;
}

TEST(SeedStoreFit, TablesSeedAFreshStore) {
  storage::testing::TempDir dir;
  auto db = storage::open_database(
      dir / "t.db", storage::testing::options_for(storage::testing::kIdentityA, "", sources_from_tables()));
  ASSERT_TRUE(db.ok()) << db.error();
  auto g = (*db)->lock();
  EXPECT_EQ(*g->query_one("SELECT COUNT(*) FROM countries_ref")->i64(0), 127);
  EXPECT_EQ(*g->query_one("SELECT country_code FROM countries_ref WHERE is_default = 1")->text(0), "IN");
  EXPECT_EQ(
      *g->query_one("SELECT regulatory_framework FROM countries_ref WHERE country_code = 'GB'")->text(0),
      "UK-GDPR / DPA 2018");
  EXPECT_EQ(*g->query_one("SELECT COUNT(*) FROM pii_patterns")->i64(0),
            static_cast<std::int64_t>(seed_pattern_rows().size()));
  // Stored under the raw entity name, with the row's own country, weight and type.
  auto de = g->query_one(
      "SELECT weight, is_global, pii_type, regex_pattern FROM pii_patterns WHERE country_code = 'DE' AND "
      "entity_name = 'Passport Number'");
  ASSERT_TRUE(de.ok()) << de.error();
  const SeedPatternRow* row = nullptr;
  for (const auto& r : seed_pattern_rows())
    if (r.name == "Passport Number (DE)") row = &r;
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(*de->i64(0), row->weight);
  EXPECT_EQ(*de->i64(1), 0);
  EXPECT_EQ(*de->text(2), models::pii_type_display_name(row->pii_type));
  EXPECT_EQ(*de->text(3), row->regex);
  EXPECT_EQ(*g->query_one("SELECT is_global FROM pii_patterns WHERE entity_name = 'Email Address'")->i64(0),
            1);
}

}  // namespace
}  // namespace tarnwell::scanner
