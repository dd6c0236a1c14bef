#pragma once
// The system's vocabulary of personal data: PII types, severities, data
// classifications and scan modes, with their fixed text forms.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_decode.hpp"
#include "util/result.hpp"

namespace tarnwell::models {

// The 60 named kinds in their fixed order, then Custom. Positions index the
// per-type tables of the detection engine, so the order never changes.
enum class PiiKind : std::uint8_t {
  Email,
  Phone,
  Name,
  Address,
  DateOfBirth,
  Ssn,
  Passport,
  DriversLicense,
  TaxId,
  VoterId,
  Aadhaar,
  PanCard,
  Abha,
  Sin,
  Nino,
  Cpf,
  Cnpj,
  Curp,
  Rfc,
  SsnUk,
  Pesel,
  Nric,
  MyKad,
  Cccd,
  Abn,
  Tfn,
  CreditCard,
  DebitCard,
  BankAccount,
  Iban,
  SwiftBic,
  RoutingNumber,
  SortCode,
  MedicalRecord,
  Npi,
  Mrn,
  DeaNumber,
  HealthInsuranceId,
  Phi,
  IpAddress,
  MacAddress,
  Imei,
  DeviceId,
  FingerprintId,
  FacialRecognitionId,
  BiometricTemplate,
  Username,
  Password,
  ApiKey,
  SecretKey,
  AccessToken,
  PostalCode,
  Coordinates,
  Gstin,
  Tan,
  Cin,
  VehicleReg,
  RationCard,
  Ifsc,
  UpiId,
  Custom,
};

inline constexpr std::size_t kNamedPiiKinds = 60;

// A PII type: a named kind, or Custom with a free-text name.
struct PiiType {
  PiiKind kind = PiiKind::Email;
  std::string custom_name;  // only meaningful for Custom

  PiiType() = default;
  PiiType(PiiKind k) : kind(k) {}  // NOLINT: a kind is a type
  static PiiType custom(std::string name) {
    PiiType t(PiiKind::Custom);
    t.custom_name = std::move(name);
    return t;
  }
  bool is_custom() const { return kind == PiiKind::Custom; }
  friend bool operator==(const PiiType& a, const PiiType& b) {
    return a.kind == b.kind && (a.kind != PiiKind::Custom || a.custom_name == b.custom_name);
  }
};

// Stored name of a named kind ("email", ... "upi_id"; "custom" for Custom).
std::string_view pii_kind_stored_name(PiiKind kind);
// Parses one of the 60 stored names exactly (no "custom").
std::optional<PiiKind> pii_kind_from_stored_name(std::string_view name);

nlohmann::json pii_type_to_json(const PiiType& t);
std::string pii_type_json_text(const PiiType& t);
std::string pii_type_as_str(const PiiType& t);
std::string pii_type_display_name(const PiiType& t);
Result<PiiType> read_pii_type(const nlohmann::json& value);
// The same rules as a member reader for record decoders.
util::JsonResult<PiiType> read_pii_type_json(const util::JsonValue& value, util::JsonDecodeContext& ctx);
// A JSON array of PII types; fails as a whole at the first bad element.
Result<std::vector<PiiType>> read_pii_type_list(const nlohmann::json& value);
// Back from the stored text form of pii_type_as_str: a named kind's name, or
// the compact {"custom":...} object. Any other text is kept as a custom name.
PiiType pii_type_from_stored_text(std::string_view text);

enum class Severity : std::uint8_t { Low, Medium, High, Critical };
std::string_view severity_as_str(Severity s);
Result<Severity> read_severity(std::string_view text);
// Back from a stored severity column; an unknown text reads as Medium, the
// column's default.
Severity severity_from_stored_text(std::string_view text);
// Member reader for record decoders ("low" ... "critical").
const util::JsonEnum<Severity>& severity_json_enum();

enum class DataClassification : std::uint8_t { Secret, Confidential, Internal };
std::string_view data_classification_as_str(DataClassification c);

enum class ScanMode : std::uint8_t { Regex, Llm, Hybrid };
std::string_view scan_mode_as_str(ScanMode m);
Result<ScanMode> read_scan_mode(const nlohmann::json& value);
// Member reader for record decoders.
const util::JsonEnum<ScanMode>& scan_mode_json_enum();

}  // namespace tarnwell::models
