#include "reports/rules.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <span>

#include "util/json.hpp"
#include "util/unicode.hpp"

namespace tarnwell::reports {

namespace {

using models::PiiKind;
using R = RegulationCode;

// One scope row: applies when the country matches (or the row has none) and
// the sector matches (or the row takes any).
struct ScopeRow {
  std::string_view country;  // empty: any country, or none
  RegulationCode code;
  std::optional<Sector> sector;
};

constexpr ScopeRow kContact[] = {{"", R::Gdpr, {}}, {"US", R::Ccpa, {}}, {"IN", R::Dpdp, {}}};
constexpr ScopeRow kBirth[] = {{"", R::Gdpr, {}}, {"", R::Hipaa, {}}, {"IN", R::Dpdp, {}}};
constexpr ScopeRow kSsn[] = {{"", R::PciDssV4, {}}, {"", R::Gdpr, {}}, {"US", R::Ccpa, {}}};
constexpr ScopeRow kIdentity[] = {{"", R::Gdpr, {}}, {"IN", R::Dpdp, {}}};
constexpr ScopeRow kIndianId[] = {
    {"", R::Dpdp, {}}, {"", R::Gdpr, {}}, {"", R::Sebi, Sector::Bfsi}, {"", R::Irdai, Sector::Insurance}};
constexpr ScopeRow kGdprOnly[] = {{"", R::Gdpr, {}}};
constexpr ScopeRow kBrazil[] = {{"BR", R::Lgpd, {}}, {"", R::Gdpr, {}}};
constexpr ScopeRow kCard[] = {{"", R::PciDssV4, {}},
                              {"", R::Gdpr, {}},
                              {"IN", R::RbiTokenization, {}},
                              {"IN", R::Dpdp, {}},
                              {"IN", R::Sebi, Sector::Bfsi}};
constexpr ScopeRow kBank[] = {
    {"", R::PciDssV4, {}}, {"", R::Gdpr, {}}, {"IN", R::Dpdp, {}}, {"IN", R::Sebi, Sector::Bfsi}};
constexpr ScopeRow kHealth[] = {{"", R::Hipaa, {}}, {"", R::Gdpr, {}}, {"IN", R::Dpdp, {}}};
constexpr ScopeRow kBiometric[] = {{"", R::Gdpr, {}}, {"IN", R::Dpdp, {}}, {"", R::Hipaa, {}}};
constexpr ScopeRow kCredential[] = {{"", R::PciDssV4, {}}, {"", R::Gdpr, {}}};
constexpr ScopeRow kLocation[] = {{"", R::Gdpr, {}}, {"US", R::Ccpa, {}}};
constexpr ScopeRow kDpdpOnly[] = {{"", R::Dpdp, {}}};

std::span<const ScopeRow> scope_rules(PiiKind kind) {
  switch (kind) {
    case PiiKind::Email:
    case PiiKind::Phone:
    case PiiKind::Name:
    case PiiKind::Address:
      return kContact;
    case PiiKind::DateOfBirth:
      return kBirth;
    case PiiKind::Ssn:
      return kSsn;
    case PiiKind::Passport:
    case PiiKind::DriversLicense:
    case PiiKind::TaxId:
    case PiiKind::VoterId:
      return kIdentity;
    case PiiKind::Aadhaar:
    case PiiKind::PanCard:
    case PiiKind::Abha:
    case PiiKind::Gstin:
    case PiiKind::Tan:
    case PiiKind::Cin:
      return kIndianId;
    case PiiKind::Sin:
    case PiiKind::Nino:
    case PiiKind::Curp:
    case PiiKind::Rfc:
    case PiiKind::SsnUk:
    case PiiKind::Pesel:
    case PiiKind::Nric:
    case PiiKind::MyKad:
    case PiiKind::Cccd:
    case PiiKind::Abn:
    case PiiKind::Tfn:
    case PiiKind::IpAddress:
    case PiiKind::MacAddress:
    case PiiKind::Imei:
    case PiiKind::DeviceId:
      return kGdprOnly;
    case PiiKind::Cpf:
    case PiiKind::Cnpj:
      return kBrazil;
    case PiiKind::CreditCard:
    case PiiKind::DebitCard:
      return kCard;
    case PiiKind::BankAccount:
    case PiiKind::Iban:
    case PiiKind::SwiftBic:
    case PiiKind::RoutingNumber:
    case PiiKind::SortCode:
      return kBank;
    case PiiKind::MedicalRecord:
    case PiiKind::Npi:
    case PiiKind::Mrn:
    case PiiKind::DeaNumber:
    case PiiKind::HealthInsuranceId:
    case PiiKind::Phi:
      return kHealth;
    case PiiKind::FingerprintId:
    case PiiKind::FacialRecognitionId:
    case PiiKind::BiometricTemplate:
      return kBiometric;
    case PiiKind::Username:
    case PiiKind::Password:
    case PiiKind::ApiKey:
    case PiiKind::SecretKey:
    case PiiKind::AccessToken:
      return kCredential;
    case PiiKind::PostalCode:
    case PiiKind::Coordinates:
      return kLocation;
    case PiiKind::VehicleReg:
    case PiiKind::RationCard:
      return kDpdpOnly;
    case PiiKind::Ifsc:
    case PiiKind::UpiId:
    case PiiKind::Custom:
      break;
  }
  return {};
}

std::string normalise_country(std::string_view text) {
  return util::ascii_upper(util::trim_white_space(text));
}

// Bucket sets indexed by the kind's position; Custom (position 60) is in
// neither, so it lands in the internal bucket.
constexpr std::uint64_t bit(PiiKind k) { return std::uint64_t{1} << static_cast<unsigned>(k); }
constexpr std::uint64_t kConfidential =
    bit(PiiKind::Email) | bit(PiiKind::Phone) | bit(PiiKind::Name) | bit(PiiKind::Address) |
    bit(PiiKind::DateOfBirth) | bit(PiiKind::IpAddress) | bit(PiiKind::MacAddress) | bit(PiiKind::Imei) |
    bit(PiiKind::DeviceId) | bit(PiiKind::Username) | bit(PiiKind::Coordinates);
constexpr std::uint64_t kAllNamed = (std::uint64_t{1} << models::kNamedPiiKinds) - 1;
constexpr std::uint64_t kSensitive = kAllNamed & ~kConfidential & ~bit(PiiKind::PostalCode);

bool in_set(std::uint64_t set, PiiKind k) {
  const auto pos = static_cast<unsigned>(k);
  return pos < models::kNamedPiiKinds && (set >> pos & 1u) != 0;
}

struct CustomName {
  std::string custom;
};

const util::JsonRecord<CustomName>& custom_name_record() {
  static const util::JsonRecord<CustomName> r{
      "CustomName", {util::json_field("custom", &CustomName::custom)}, util::JsonArrayForm::refused};
  return r;
}

}  // namespace

std::string_view regulation_code_text(RegulationCode code) {
  static constexpr std::array<std::string_view, 18> kTexts = {"GDPR",
                                                              "CCPA",
                                                              "HIPAA",
                                                              "PCI_DSS_V4",
                                                              "DPDP",
                                                              "RBI_TOKENIZATION",
                                                              "RBI_LOCALIZATION",
                                                              "SEBI",
                                                              "IRDAI",
                                                              "LGPD",
                                                              "PIPEDA",
                                                              "PDPA_SINGAPORE",
                                                              "PDPA_THAILAND",
                                                              "AUSTRALIA_PRIVACY_ACT",
                                                              "POPIA",
                                                              "UAE_DATA_PROTECTION_LAW",
                                                              "CHINA_PIPL",
                                                              "JAPAN_APPI"};
  return kTexts[static_cast<std::size_t>(code)];
}

Sector parse_sector(std::string_view text) {
  const std::string s = util::ascii_lower(util::trim_white_space(text));
  if (s == "bfsi") return Sector::Bfsi;
  if (s == "insurance") return Sector::Insurance;
  if (s == "hipaa" || s == "healthcare") return Sector::Healthcare;
  return Sector::Other;
}

std::vector<RegulationCode> country_regulations(std::string_view c, Sector sector) {
  if (c == "US" || c == "US-CA") {
    if (sector == Sector::Healthcare) return {R::Ccpa, R::Hipaa};
    return {R::Ccpa};
  }
  static constexpr std::pair<std::string_view, RegulationCode> kTable[] = {{"EU", R::Gdpr},
                                                                           {"IN", R::Dpdp},
                                                                           {"CA", R::Pipeda},
                                                                           {"BR", R::Lgpd},
                                                                           {"SG", R::PdpaSingapore},
                                                                           {"TH", R::PdpaThailand},
                                                                           {"AU", R::AustraliaPrivacyAct},
                                                                           {"ZA", R::Popia},
                                                                           {"AE", R::UaeDataProtectionLaw},
                                                                           {"CN", R::ChinaPipl},
                                                                           {"JP", R::JapanAppi}};
  for (const auto& [name, code] : kTable)
    if (c == name) return {code};
  return {};
}

std::vector<RegulationCode> regulations_for_finding(const models::PiiType& type,
                                                    const std::optional<std::string>& country,
                                                    Sector sector) {
  std::vector<RegulationCode> out;
  auto add = [&](RegulationCode code) {
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
  };
  std::optional<std::string> normalised;
  if (country) normalised = normalise_country(*country);
  for (const auto& row : scope_rules(type.kind)) {
    if (row.sector && *row.sector != sector) continue;
    if (!row.country.empty()) {
      if (!normalised) continue;
      if (*normalised != row.country && !(row.country == "US" && *normalised == "US-CA")) continue;
    }
    add(row.code);
  }
  if (!type.is_custom() && normalised)
    for (auto code : country_regulations(*normalised, sector)) add(code);
  return out;
}

std::pair<models::DataClassification, std::string_view> report_bucket(const models::PiiType& type) {
  if (in_set(kSensitive, type.kind)) return {models::DataClassification::Secret, "CRITICAL"};
  if (in_set(kConfidential, type.kind)) return {models::DataClassification::Confidential, "HIGH"};
  return {models::DataClassification::Internal, "MEDIUM"};
}

int severity_rank(std::string_view label) {
  if (label == "LOW") return 1;
  if (label == "MEDIUM") return 2;
  if (label == "HIGH") return 3;
  if (label == "CRITICAL") return 4;
  return 0;
}

double severity_weight(std::string_view label) {
  if (label == "LOW") return 1;
  if (label == "MEDIUM") return 3;
  if (label == "HIGH") return 10;
  if (label == "CRITICAL") return 25;
  return 0;
}

bool is_residency_violation(const std::optional<std::string>& finding_country, const models::PiiType& type,
                            const std::optional<std::string>& connection_country) {
  if (!finding_country || *finding_country != "IN") return false;
  const bool payment = type.kind == PiiKind::CreditCard || type.kind == PiiKind::DebitCard ||
                       type.kind == PiiKind::BankAccount;
  return payment && (!connection_country || *connection_country != "IN");
}

std::string report_display_type(const models::PiiType& type) {
  const std::string name = models::pii_type_display_name(type);
  const std::string_view trimmed = util::trim_white_space(name);
  if (trimmed.size() >= 2 && trimmed.front() == '{' && trimmed.back() == '}') {
    auto read = util::read_json_text(trimmed, custom_name_record());
    if (read) return std::move(read->custom);
  }
  return std::string(trimmed);
}

}  // namespace tarnwell::reports
