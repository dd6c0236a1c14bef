#pragma once
// Reference data brought up to date on every start: the country list, the
// built-in detection patterns the registry lacks, classification texts of
// patterns without them, and the country of global patterns whose names name
// one. The tables themselves belong to the detection engine; they reach the
// seeding through SeedSources, so seeding uses whatever is installed.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "models/pii_type.hpp"
#include "scanner/seed_registry.hpp"
#include "storage/sql.hpp"
#include "util/unicode.hpp"

namespace tarnwell::storage {

// One built-in pattern definition as the seeding reads it.
struct BuiltinPatternInput {
  std::string name;
  std::string regex;
  models::PiiType pii_type;
  bool second_flag = false;  // the flag after `enabled`; clear on every built-in
};

// One row of the country pattern registry as the seeding reads it.
struct SeedPatternInput {
  std::string country_code;
  std::string entity_name;
  std::string regex_pattern;
  models::PiiType pii_type;
  bool is_global = false;
  std::uint8_t weight = 0;
};

struct PatternCriticality {
  std::string classification_label;
  std::string sensitivity_level;
  std::string protection_required;
};

// The detection engine's tables and rules the seeding needs. A source left
// empty skips the steps that need it, so nothing is written from a guess.
struct SeedSources {
  std::function<std::string_view()> country_table;  // the built-in country table text
  std::function<std::vector<BuiltinPatternInput>()> builtin_definitions;
  std::function<std::vector<SeedPatternInput>()> seed_patterns;
  std::function<models::Severity(const models::PiiType&)> severity_for_pii_type;
  std::function<PatternCriticality(std::string_view)> classify_entity_name;
};

// The detection engine's tables and rules: what open_database seeds from
// unless start-up installs others.
SeedSources default_seed_sources();
// Installs the process-wide sources used by open_database (start-up calls it
// before opening the store). Later calls replace the earlier ones.
void set_seed_sources(SeedSources sources);
SeedSources seed_sources();

// A copy of the detection engine's registry rows that the caller owns.
std::vector<scanner::SeedPatternRow> builtin_seed_patterns();

// The country a built-in definition's name places it in, "ALL" when none.
std::string country_for_definition_name(std::string_view name);
// The classification texts the seeding stores for a severity.
PatternCriticality criticality_for_severity(models::Severity severity);

Status seed_countries(Connection conn, const SeedSources& sources);
Status seed_builtin_patterns(Connection conn, const SeedSources& sources);
Status backfill_pattern_criticality(Connection conn, const SeedSources& sources);
Status backfill_pattern_countries(Connection conn);
// The four steps in order; the first failure is returned.
Status run_seed_data(Connection conn, const SeedSources& sources);

}  // namespace tarnwell::storage
