#include "scanner/seed_selection.hpp"

#include "scanner/regulation_tagging.hpp"
#include "util/unicode.hpp"

namespace tarnwell::scanner {
namespace {

bool is_separator(char c) { return c == ' ' || c == '-' || c == '/' || c == '_'; }

// The map is built before the rows, so a first caller never holds the rows'
// guard while waiting for the map's.
const std::vector<SeedPatternRow>& built_rows() {
  (void)country_framework_map();
  return seed_pattern_rows();
}

}  // namespace

std::string fold_framework_name(std::string_view name) {
  const std::string lower = util::unicode_lower(util::trim_white_space(name));
  std::string out;
  out.reserve(lower.size());
  bool pending_separator = false;
  for (char c : lower) {
    if (is_separator(c)) {
      pending_separator = true;
      continue;
    }
    if (pending_separator && !out.empty()) out.push_back(' ');
    pending_separator = false;
    out.push_back(c);
  }
  return out;
}

std::vector<PatternDefinition> seed_patterns_for_frameworks(const std::vector<SeedPatternRow>& rows,
                                                            const CountryFrameworkMap& country_frameworks,
                                                            const std::unordered_set<std::string>& frameworks,
                                                            bool include_global) {
  std::vector<std::string> wanted;
  for (const auto& f : frameworks) {
    std::string folded = fold_framework_name(f);
    if (!folded.empty()) wanted.push_back(std::move(folded));
  }
  std::vector<PatternDefinition> out;
  for (const auto& row : rows) {
    bool selected = false;
    if (row.is_global) {
      selected = include_global;
    } else if (auto it = country_frameworks.find(row.country_code); it != country_frameworks.end()) {
      const std::string g = fold_framework_name(it->second);
      for (const auto& r : wanted) {
        if (g.find(r) != std::string::npos || r.find(g) != std::string::npos) {
          selected = true;
          break;
        }
      }
    }
    if (selected) out.push_back(registry_entry_to_pattern(row, country_frameworks));
  }
  return out;
}

std::vector<PatternDefinition> seed_patterns_for_frameworks(const std::unordered_set<std::string>& frameworks,
                                                            bool include_global) {
  const auto& rows = built_rows();
  return seed_patterns_for_frameworks(rows, country_framework_map(), frameworks, include_global);
}

std::optional<PatternDefinition> seed_regulation_rows(std::vector<SeedPatternRow>::const_iterator& pos,
                                                      std::vector<SeedPatternRow>::const_iterator end,
                                                      bool include_global,
                                                      const std::unordered_set<std::string>& upper_codes,
                                                      const CountryFrameworkMap& country_frameworks) {
  while (pos != end) {
    const SeedPatternRow& row = *pos;
    ++pos;
    if ((include_global && row.is_global) || upper_codes.count(util::unicode_upper(row.country_code)))
      return registry_entry_to_pattern(row, country_frameworks);
  }
  return std::nullopt;
}

std::vector<PatternDefinition> select_seed_patterns(const std::vector<SeedPatternRow>& rows,
                                                    const CountryFrameworkMap& country_frameworks,
                                                    const std::unordered_set<std::string>& country_codes,
                                                    bool include_global) {
  std::unordered_set<std::string> upper;
  for (const auto& code : country_codes) upper.insert(util::unicode_upper(code));
  std::vector<PatternDefinition> out;
  auto pos = rows.cbegin();
  while (auto d = seed_regulation_rows(pos, rows.cend(), include_global, upper, country_frameworks))
    out.push_back(std::move(*d));
  return out;
}

std::vector<PatternDefinition> select_seed_patterns(const std::unordered_set<std::string>& country_codes,
                                                    bool include_global) {
  const auto& rows = built_rows();
  return select_seed_patterns(rows, country_framework_map(), country_codes, include_global);
}

std::vector<PatternDefinition> seed_patterns_named(const std::vector<SeedPatternRow>& rows,
                                                   const CountryFrameworkMap& country_frameworks,
                                                   const std::set<std::string, std::less<>>& entity_names) {
  std::vector<PatternDefinition> out;
  if (entity_names.empty()) return out;
  for (const auto& row : rows)
    if (entity_names.count(row.entity_name))
      out.push_back(registry_entry_to_pattern(row, country_frameworks));
  return out;
}

std::vector<PatternDefinition> seed_patterns_named(const std::set<std::string, std::less<>>& entity_names) {
  const auto& rows = built_rows();
  return seed_patterns_named(rows, country_framework_map(), entity_names);
}

}  // namespace tarnwell::scanner
