#include "reports/catalogue.hpp"

namespace tarnwell::reports {

namespace {

struct Entry {
  std::string_view code;
  std::string_view display_name;
  std::string_view remediation;
};

constexpr std::string_view kPdpaSentence =
    "Confirm consent, purpose limitation, retention controls, and breach-notification procedures for "
    "personal "
    "data in this jurisdiction.";

constexpr Entry kCatalogue[] = {
    {"GDPR", "GDPR (General Data Protection Regulation)",
     "Document lawful basis for processing, provide data-subject access, and ensure a Data Processing "
     "Addendum is in place with every sub-processor."},
    {"CCPA", "CCPA / CPRA",
     "Publish a 'Do Not Sell or Share My Personal Information' link and honour deletion requests within 45 "
     "days."},
    {"DPDP", "DPDP Act (Digital Personal Data Protection Act, 2023)",
     "Designate a Data Protection Officer, obtain explicit consent with plain-language notices, and enable "
     "data-principal rights (access, correction, erasure) within the prescribed 15 days."},
    {"SEBI", "SEBI",
     "Apply cyber-security and cyber-resilience framework controls (CSCRF 2024) including vulnerability "
     "management and quarterly audits."},
    {"LGPD", "LGPD (Lei Geral de Proteção de Dados)",
     "Appoint an Encarregado (DPO), register data-processing activities, and honour titular rights within 15 "
     "days."},
    {"HIPAA", "HIPAA",
     "Restrict access to minimum-necessary, encrypt PHI at rest (AES-256), and maintain a signed Business "
     "Associate Agreement with each vendor."},
    {"IRDAI", "IRDAI",
     "Follow IRDAI Information and Cyber Security Guidelines: ISO 27001 baseline, annual cyber-security "
     "audit, immediate breach reporting."},
    {"POPIA", "POPIA (Protection of Personal Information Act)",
     "Document processing conditions, operator agreements, safeguards, and information-regulator "
     "notification procedures."},
    {"PIPEDA", "PIPEDA",
     "Maintain meaningful consent records, limit collection to identified purposes, and support access or "
     "correction requests."},
    {"PCI_DSS_V4", "PCI DSS v4.0",
     "Mask PANs (show at most first-6/last-4), rotate encryption keys annually, and segment the "
     "cardholder-data environment from the rest of the network."},
    {"CHINA_PIPL", "China PIPL (Personal Information Protection Law)",
     "Confirm separate consent where required, minimisation, localisation or transfer assessment controls, "
     "and individual-rights workflows."},
    {"JAPAN_APPI", "Japan APPI",
     "Document purpose of use, third-party transfer controls, retention practices, and disclosure/correction "
     "request handling."},
    {"PDPA_THAILAND", "PDPA (Thailand)", kPdpaSentence},
    {"PDPA_SINGAPORE", "PDPA (Singapore)", kPdpaSentence},
    {"RBI_TOKENIZATION", "RBI Tokenization",
     "Replace stored card numbers with network-issued tokens; only card issuers / networks may retain the "
     "actual PAN."},
    {"RBI_LOCALIZATION", "RBI Data Localization",
     "Relocate payment-system data to infrastructure physically located in India; mirror copies elsewhere "
     "only for settlement reconciliation."},
    {"AUSTRALIA_PRIVACY_ACT", "Privacy Act (Australia)",
     "Align handling with the Australian Privacy Principles and verify Notifiable Data Breaches assessment "
     "procedures."},
    {"UAE_DATA_PROTECTION_LAW", "UAE Data Protection Law",
     "Validate processing purpose, consent or lawful basis, data-subject rights handling, and cross-border "
     "transfer controls."},
};

const Entry* find_entry(std::string_view code) {
  for (const auto& e : kCatalogue)
    if (e.code == code) return &e;
  return nullptr;
}

}  // namespace

std::string_view regulation_display_name(std::string_view code) {
  const Entry* e = find_entry(code);
  return e ? e->display_name : code;
}

std::vector<RemediationHint> remediation_hint(std::span<const std::string> codes) {
  std::vector<RemediationHint> out;
  for (const auto& code : codes)
    if (const Entry* e = find_entry(code)) out.push_back({code, std::string(e->remediation)});
  return out;
}

}  // namespace tarnwell::reports
