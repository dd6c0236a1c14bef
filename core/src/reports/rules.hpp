#pragma once
// The fixed rules of the compliance analysis: which regulations a finding
// falls under (by PII type, country and sector), its classification bucket
// and report severity label, the ranks and weights of those labels, the
// payment-data residency rule and the name a PII type carries in a report.
// None of them reads a finding's stored severity, classification or tags.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/pii_type.hpp"
#include "reports/report_model.hpp"

namespace tarnwell::reports {

// In this order; the text is what a report carries.
enum class RegulationCode : std::uint8_t {
  Gdpr,
  Ccpa,
  Hipaa,
  PciDssV4,
  Dpdp,
  RbiTokenization,
  RbiLocalization,
  Sebi,
  Irdai,
  Lgpd,
  Pipeda,
  PdpaSingapore,
  PdpaThailand,
  AustraliaPrivacyAct,
  Popia,
  UaeDataProtectionLaw,
  ChinaPipl,
  JapanAppi,
};
std::string_view regulation_code_text(RegulationCode code);

// Findings that fall under no regulation are filed under this key.
inline constexpr std::string_view kUnclassifiedRegulation = "UNCLASSIFIED";

// Trimmed, ASCII lower-cased: "bfsi", "insurance", "hipaa"/"healthcare";
// anything else is Other.
Sector parse_sector(std::string_view text);

// The codes of the country table for a country already normalised (trimmed,
// ASCII upper-cased), in table order.
std::vector<RegulationCode> country_regulations(std::string_view normalised_country, Sector sector);

// The scope rows of the PII type in order, then (named types only) the
// country table; no code twice.
std::vector<RegulationCode> regulations_for_finding(const models::PiiType& type,
                                                    const std::optional<std::string>& country, Sector sector);

// The classification and the report severity label ("CRITICAL", "HIGH",
// "MEDIUM") of a PII type.
std::pair<models::DataClassification, std::string_view> report_bucket(const models::PiiType& type);

// "LOW" 1, "MEDIUM" 2, "HIGH" 3, "CRITICAL" 4, anything else 0.
int severity_rank(std::string_view label);
// "LOW" 1, "MEDIUM" 3, "HIGH" 10, "CRITICAL" 25, anything else 0.
double severity_weight(std::string_view label);

// Payment data of a finding that carries its own country code exactly "IN",
// on a connection whose country is absent or not exactly "IN".
bool is_residency_violation(const std::optional<std::string>& finding_country, const models::PiiType& type,
                            const std::optional<std::string>& connection_country);

// The PII type's display name, trimmed; a name written as a JSON object with
// a text member "custom" shows as that text.
std::string report_display_type(const models::PiiType& type);

}  // namespace tarnwell::reports
