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
#include "storage/sql.hpp"
#include "util/unicode.hpp"

namespace tarnwell::storage {

struct CountryRecord {
  std::string country_code;
  std::string country_name;
  std::string regulatory_framework;
  std::string encoding;
  std::string date_format;
  std::string risk_level;
  bool is_default = false;
};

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

// What the detection engine provides so far: the built-in definitions and the
// severity and classification rules; start-up adds the country table and the
// pattern registry.
SeedSources default_seed_sources();
// Installs the process-wide sources used by open_database (start-up calls it
// before opening the store). Later calls replace the earlier ones.
void set_seed_sources(SeedSources sources);
SeedSources seed_sources();

// Parses a country table: one line per country, seven comma-separated fields,
// each trimmed and unquoted; lines of any other field count are skipped.
std::vector<CountryRecord> parse_countries_csv(std::string_view table_text);
// Parses the installed country table (empty when none is installed).
std::vector<CountryRecord> parse_countries_csv();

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

// Selection step over registry rows: yields, converted, each row that is
// global while `include_global` is set, or whose country code (ASCII
// lower-cased) is in `lower_codes`.
template <class Rows, class Convert>
auto keep_seed_row(const Rows& rows, bool include_global, const std::set<std::string>& lower_codes,
                   Convert&& convert) {
  using Out = std::decay_t<decltype(convert(*std::begin(rows)))>;
  std::vector<Out> out;
  for (const auto& row : rows) {
    if ((include_global && row.is_global) || lower_codes.count(util::ascii_lower(row.country_code)))
      out.push_back(convert(row));
  }
  return out;
}

// Row-by-row form of the selection by country: advances `pos` past every row
// it examines and returns the next selected row converted, or nothing at
// `end`. A row is selected when it is global and `include_global` is set, or
// when its country code, upper-cased, is in `upper_codes`.
template <class It, class Convert>
auto seed_regulation_rows(It& pos, It end, bool include_global,
                          const std::unordered_set<std::string>& upper_codes, Convert&& convert)
    -> std::optional<std::decay_t<decltype(convert(*pos))>> {
  while (pos != end) {
    const auto& row = *pos;
    ++pos;
    if ((include_global && row.is_global) || upper_codes.count(util::unicode_upper(row.country_code)))
      return convert(row);
  }
  return std::nullopt;
}

}  // namespace tarnwell::storage
