#pragma once
// Registry rows become pattern definitions tagged with the regulatory
// frameworks that apply to them: the row's pre-tagged list when it has one,
// otherwise its country's framework first (which also becomes the primary
// framework) followed by the frameworks of a fixed table of rules.
//
// Everything here is pure and may run on any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "models/pii_type.hpp"
#include "scanner/country_table.hpp"
#include "scanner/pattern.hpp"
#include "scanner/seed_registry.hpp"

namespace tarnwell::scanner {

// One rule: (country code, category, PII type) -> a framework, or nothing.
using RegulationRule = std::optional<std::string_view> (*)(std::string_view country_code,
                                                           std::string_view category,
                                                           const models::PiiType& pii_type);

std::optional<std::string_view> rule_gdpr(std::string_view, std::string_view, const models::PiiType&);
std::optional<std::string_view> rule_uk_gdpr(std::string_view, std::string_view, const models::PiiType&);
std::optional<std::string_view> rule_pci_dss(std::string_view, std::string_view, const models::PiiType&);
std::optional<std::string_view> rule_hipaa(std::string_view, std::string_view, const models::PiiType&);
std::optional<std::string_view> rule_ccpa_cpra(std::string_view, std::string_view, const models::PiiType&);
std::optional<std::string_view> rule_vcdpa(std::string_view, std::string_view, const models::PiiType&);
std::optional<std::string_view> rule_cpa(std::string_view, std::string_view, const models::PiiType&);
std::optional<std::string_view> rule_ctdpa(std::string_view, std::string_view, const models::PiiType&);
std::optional<std::string_view> rule_ucpa(std::string_view, std::string_view, const models::PiiType&);
std::optional<std::string_view> rule_ocpa(std::string_view, std::string_view, const models::PiiType&);

// The rules in the order in which they are consulted.
inline constexpr std::array<RegulationRule, 10> kRegulationRules{
    rule_gdpr,  rule_uk_gdpr, rule_pci_dss, rule_hipaa, rule_ccpa_cpra,
    rule_vcdpa, rule_cpa,     rule_ctdpa,   rule_ucpa,  rule_ocpa};

// True for the twelve kinds that the US state privacy laws name (never a
// custom type).
bool is_us_state_law_type(const models::PiiType& pii_type);

// Appends `framework` unless already present (exact) and makes it the primary
// framework; an empty text clears the primary framework and adds nothing.
PatternDefinition add_framework_tag(PatternDefinition definition, std::string_view framework);

// The definition of `row` (enabled, with the row's name, expression, country,
// category, type and weight) and its framework tags. `country_frameworks` is
// in practice country_framework_map(). Never fails.
PatternDefinition registry_entry_to_pattern(const SeedPatternRow& row,
                                            const CountryFrameworkMap& country_frameworks);

}  // namespace tarnwell::scanner
