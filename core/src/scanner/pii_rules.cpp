#include "scanner/pii_rules.hpp"

#include <array>
#include <string>

#include "scanner/text.hpp"

namespace tarnwell::scanner {
namespace {

using models::DataClassification;
using models::PiiKind;
using models::Severity;

struct Rule {
  Severity severity;
  DataClassification classification;
  int priority;
};

constexpr Severity L = Severity::Low, M = Severity::Medium, H = Severity::High, C = Severity::Critical;
constexpr DataClassification S = DataClassification::Secret, F = DataClassification::Confidential;

// Indexed by PiiKind, in its declared order.
constexpr std::array<Rule, models::kNamedPiiKinds> kRules = {{
    {M, F, 2},  {M, F, 3},
    {L, F, 7},  {M, F, 6},
    {M, F, 6},  // email phone name address dob
    {H, S, 1},  {H, S, 10},
    {H, S, 10}, {H, S, 6},
    {H, S, 2},  // ssn passport dl tax_id voter_id
    {H, S, 1},  {H, S, 1},
    {H, S, 1},  {H, S, 2},
    {H, S, 1},  // aadhaar pan abha sin nino
    {H, S, 1},  {H, S, 1},
    {H, S, 1},  {H, S, 1},
    {H, S, 10},  // cpf cnpj curp rfc ssn_uk
    {H, S, 1},  {H, S, 1},
    {H, S, 2},  {H, S, 2},
    {H, S, 6},  // pesel nric my_kad cccd abn
    {H, S, 6},  {C, S, 3},
    {H, S, 10}, {H, S, 8},
    {H, S, 3},  // tfn credit debit bank_account iban
    {H, S, 3},  {H, S, 5},
    {H, S, 5},  {H, S, 7},
    {H, S, 4},  // swift routing sort medical npi
    {H, S, 4},  {H, S, 4},
    {H, S, 5},  {H, S, 10},
    {L, F, 4},  // mrn dea health_ins phi ip
    {M, F, 4},  {M, F, 5},
    {M, F, 7},  {C, S, 10},
    {C, S, 10},  // mac imei device fingerprint facial
    {C, S, 10}, {M, F, 10},
    {C, S, 10}, {C, S, 3},
    {C, S, 3},  // biometric username password api secret
    {C, S, 3},  {L, DataClassification::Internal, 9},
    {M, F, 5},  {H, S, 1},
    {H, S, 2},  // token postal coords gstin tan
    {H, S, 1},  {H, S, 5},
    {H, S, 4},  {H, S, 10},
    {H, S, 10},  // cin vehicle ration ifsc upi
}};

const Rule* rule_for(const models::PiiType& type) {
  auto i = static_cast<std::size_t>(type.kind);
  return i < kRules.size() ? &kRules[i] : nullptr;
}

}  // namespace

Severity severity_for_pii_type(const models::PiiType& type) {
  if (const Rule* r = rule_for(type)) return r->severity;
  return severity_from_name_keywords(type.custom_name);
}

DataClassification classification_for_pii_type(const models::PiiType& type) {
  if (const Rule* r = rule_for(type)) return r->classification;
  return DataClassification::Internal;
}

int dedup_priority_for_pii_type(const models::PiiType& type) {
  if (const Rule* r = rule_for(type)) return r->priority;
  return 10;
}

Severity severity_from_name_keywords(std::string_view name) {
  static constexpr std::string_view kCritical[] = {
      "password", "api key", "secret", "token", "credit card", "cvv", "biometric", "fingerprint", "facial"};
  static constexpr std::string_view kHigh[] = {"ssn",     "aadhaar", "passport",    "bank",    "iban",
                                               "medical", "health",  "national id", "license", "licence"};
  static constexpr std::string_view kMedium[] = {"email", "phone", "address", "birth"};
  std::string lower = text::ascii_lower(name);
  auto any = [&](const auto& words) {
    for (std::string_view w : words)
      if (lower.find(w) != std::string::npos) return true;
    return false;
  };
  if (any(kCritical)) return Severity::Critical;
  if (any(kHigh)) return Severity::High;
  if (any(kMedium)) return Severity::Medium;
  return Severity::Low;
}

}  // namespace tarnwell::scanner
