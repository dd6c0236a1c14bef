#pragma once
// Small helpers for tests that build their own scanners.
#include <optional>
#include <string>
#include <vector>

#include "scanner/regex_scanner.hpp"

namespace tarnwell::scanner::testing {

inline PatternDefinition def(std::string name, models::PiiType type, std::string regex,
                             std::optional<std::string> country = {}) {
  PatternDefinition d;
  d.name = std::move(name);
  d.regex = std::move(regex);
  d.pii_type = std::move(type);
  d.country_code = std::move(country);
  return d;
}

inline std::vector<std::string> names_of(const std::vector<PatternMatch>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.pattern_name);
  return out;
}

// "name=matched text" per match.
inline std::vector<std::string> texts_of(const std::vector<PatternMatch>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.pattern_name + "=" + m.matched_text);
  return out;
}

}  // namespace tarnwell::scanner::testing
