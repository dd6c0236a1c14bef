#pragma once
// Criticality of a kind of personal data from the words of its name, as the
// pattern table keeps it: a label, a sensitivity level and the protection
// required.

#include <string_view>

namespace tarnwell::scanner {

struct PatternCriticality {
  std::string_view classification_label;
  std::string_view sensitivity_level;
  std::string_view protection_required;
  friend bool operator==(const PatternCriticality&, const PatternCriticality&) = default;
};

// Keywords are matched as whole words (a keyword of several words as that
// phrase), ASCII case ignored; the critical words are tried first, then high,
// then medium; no keyword gives the low row. Never fails.
PatternCriticality classify_entity_name(std::string_view name);

}  // namespace tarnwell::scanner
