#pragma once
// Detection patterns before compilation. Definitions come from the built-in
// table and from the country pattern registry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/pii_type.hpp"

namespace tarnwell::scanner {

struct PatternDefinition {
  std::string name;                 // identity: selections match it byte for byte
  std::string regex;                // in the pattern engine's syntax
  std::vector<std::string> frameworks;
  std::optional<std::string> primary_framework;
  std::optional<std::string> country_code;
  std::optional<std::string> category;
  models::PiiType pii_type;
  bool enabled = true;
  std::uint8_t weight = 0;
};

// The built-in pattern table, in its fixed order; a new list on every call.
std::vector<PatternDefinition> builtin_pattern_definitions();

}  // namespace tarnwell::scanner
