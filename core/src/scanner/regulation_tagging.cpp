#include "scanner/regulation_tagging.hpp"

#include <algorithm>
#include <vector>

#include "util/unicode.hpp"

namespace tarnwell::scanner {
namespace {

using models::PiiKind;

bool has_exact(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::optional<std::string_view> us_state_law(std::string_view country_code, const models::PiiType& type,
                                             std::string_view framework) {
  if (util::ascii_iequals(country_code, "us") && is_us_state_law_type(type)) return framework;
  return std::nullopt;
}

}  // namespace

bool is_us_state_law_type(const models::PiiType& pii_type) {
  switch (pii_type.kind) {
    case PiiKind::Email:
    case PiiKind::Phone:
    case PiiKind::Name:
    case PiiKind::Address:
    case PiiKind::DateOfBirth:
    case PiiKind::Ssn:
    case PiiKind::Passport:
    case PiiKind::DriversLicense:
    case PiiKind::CreditCard:
    case PiiKind::DebitCard:
    case PiiKind::BankAccount:
    case PiiKind::IpAddress:
      return true;
    default:
      return false;
  }
}

std::optional<std::string_view> rule_gdpr(std::string_view country_code, std::string_view,
                                          const models::PiiType&) {
  const std::string upper = util::unicode_upper(country_code);
  for (auto code : GDPR_COUNTRY_CODES)
    if (code == upper) return "GDPR";
  return std::nullopt;
}

std::optional<std::string_view> rule_uk_gdpr(std::string_view country_code, std::string_view,
                                             const models::PiiType&) {
  if (util::ascii_iequals(country_code, "gb")) return "UK GDPR";
  return std::nullopt;
}

std::optional<std::string_view> rule_pci_dss(std::string_view, std::string_view category,
                                             const models::PiiType&) {
  if (util::ascii_iequals(category, "financial")) return "PCI DSS";
  return std::nullopt;
}

std::optional<std::string_view> rule_hipaa(std::string_view, std::string_view category,
                                           const models::PiiType&) {
  if (util::ascii_iequals(category, "health")) return "HIPAA";
  return std::nullopt;
}

std::optional<std::string_view> rule_ccpa_cpra(std::string_view country_code, std::string_view,
                                               const models::PiiType& type) {
  return us_state_law(country_code, type, "CCPA / CPRA");
}
std::optional<std::string_view> rule_vcdpa(std::string_view country_code, std::string_view,
                                           const models::PiiType& type) {
  return us_state_law(country_code, type, "VCDPA");
}
std::optional<std::string_view> rule_cpa(std::string_view country_code, std::string_view,
                                         const models::PiiType& type) {
  return us_state_law(country_code, type, "CPA");
}
std::optional<std::string_view> rule_ctdpa(std::string_view country_code, std::string_view,
                                           const models::PiiType& type) {
  return us_state_law(country_code, type, "CTDPA");
}
std::optional<std::string_view> rule_ucpa(std::string_view country_code, std::string_view,
                                          const models::PiiType& type) {
  return us_state_law(country_code, type, "UCPA");
}
std::optional<std::string_view> rule_ocpa(std::string_view country_code, std::string_view,
                                          const models::PiiType& type) {
  return us_state_law(country_code, type, "OCPA");
}

PatternDefinition add_framework_tag(PatternDefinition definition, std::string_view framework) {
  if (framework.empty()) {
    definition.primary_framework.reset();
    return definition;
  }
  if (!has_exact(definition.frameworks, framework)) definition.frameworks.emplace_back(framework);
  definition.primary_framework = std::string(framework);
  return definition;
}

PatternDefinition registry_entry_to_pattern(const SeedPatternRow& row,
                                            const CountryFrameworkMap& country_frameworks) {
  PatternDefinition d;
  d.name = row.name;
  d.regex = row.regex;
  if (!row.country_code.empty()) d.country_code = row.country_code;
  if (!row.category.empty()) d.category = row.category;
  d.pii_type = row.pii_type;
  d.enabled = true;
  d.weight = row.weight;

  if (!row.frameworks.empty()) {
    d = add_framework_tag(std::move(d), row.frameworks.front());
    for (std::size_t i = 1; i < row.frameworks.size(); ++i)
      if (!has_exact(d.frameworks, row.frameworks[i])) d.frameworks.push_back(row.frameworks[i]);
    return d;
  }

  std::vector<std::string> candidates;
  if (!row.is_global) {
    if (auto it = country_frameworks.find(row.country_code); it != country_frameworks.end()) {
      d = add_framework_tag(std::move(d), it->second);
      candidates.push_back(it->second);
    }
  }
  for (RegulationRule rule : kRegulationRules) {
    auto framework = rule(row.country_code, row.category, row.pii_type);
    if (!framework) continue;
    bool seen = std::any_of(candidates.begin(), candidates.end(),
                            [&](const std::string& c) { return util::ascii_iequals(c, *framework); });
    if (!seen) candidates.emplace_back(*framework);
  }
  for (const auto& c : candidates)
    if (!c.empty() && !has_exact(d.frameworks, c)) d.frameworks.push_back(c);
  return d;
}

}  // namespace tarnwell::scanner
