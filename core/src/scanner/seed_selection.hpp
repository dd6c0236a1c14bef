#pragma once
// Selections of registry patterns for a scan: by regulatory framework, by
// country, or by entity name. Each walks the shared registry once, keeps its
// order, and returns definitions converted and tagged by
// registry_entry_to_pattern. None fails or logs; any thread may call them.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "scanner/country_table.hpp"
#include "scanner/pattern.hpp"
#include "scanner/seed_registry.hpp"

namespace tarnwell::scanner {

// A framework name for comparison: trimmed, Unicode lower-cased, every run of
// spaces, hyphens, slashes and underscores made one blank, with none left at
// either end. "UK GDPR", "uk-gdpr" and "UK_GDPR" fold alike.
std::string fold_framework_name(std::string_view name);

// Rows whose country's framework (from the country table) contains one of
// `frameworks` or is contained in one, compared folded; names that fold to
// nothing are ignored. Global rows are kept exactly when `include_global`.
std::vector<PatternDefinition> seed_patterns_for_frameworks(const std::unordered_set<std::string>& frameworks,
                                                            bool include_global);
// The same over given rows and map.
std::vector<PatternDefinition> seed_patterns_for_frameworks(const std::vector<SeedPatternRow>& rows,
                                                            const CountryFrameworkMap& country_frameworks,
                                                            const std::unordered_set<std::string>& frameworks,
                                                            bool include_global);

// Rows whose country code, Unicode upper-cased, equals one of `country_codes`
// upper-cased; every global row as well when `include_global`.
std::vector<PatternDefinition> select_seed_patterns(const std::unordered_set<std::string>& country_codes,
                                                    bool include_global);
std::vector<PatternDefinition> select_seed_patterns(const std::vector<SeedPatternRow>& rows,
                                                    const CountryFrameworkMap& country_frameworks,
                                                    const std::unordered_set<std::string>& country_codes,
                                                    bool include_global);

// One step of the selection by country: advances `pos` past every row it
// examines and returns the next selected row, converted, or nothing once `end`
// is reached. `upper_codes` holds the requested codes already upper-cased.
std::optional<PatternDefinition> seed_regulation_rows(std::vector<SeedPatternRow>::const_iterator& pos,
                                                      std::vector<SeedPatternRow>::const_iterator end,
                                                      bool include_global,
                                                      const std::unordered_set<std::string>& upper_codes,
                                                      const CountryFrameworkMap& country_frameworks);

// Rows named explicitly, by their raw entity name (exact), as stored patterns
// and pattern selections name them; a name shared by several countries gives
// all of their rows.
std::vector<PatternDefinition> seed_patterns_named(const std::set<std::string, std::less<>>& entity_names);
std::vector<PatternDefinition> seed_patterns_named(const std::vector<SeedPatternRow>& rows,
                                                   const CountryFrameworkMap& country_frameworks,
                                                   const std::set<std::string, std::less<>>& entity_names);

}  // namespace tarnwell::scanner
