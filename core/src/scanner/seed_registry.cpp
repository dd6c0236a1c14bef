#include "scanner/seed_registry.hpp"

#include <initializer_list>
#include <utility>

#include "scanner/country_table.hpp"
#include "scanner/regex.hpp"
#include "scanner/text.hpp"
#include "util/unicode.hpp"

namespace tarnwell::scanner {
namespace {

using models::PiiKind;
using models::PiiType;

constexpr std::string_view kSeedPatternTable =
#include "scanner/data/seed_patterns.inc"
    ;

constexpr std::size_t kMinFields = 11;
constexpr std::size_t kBackFields = 7;  // weight .. is_selected

bool any_word(std::string_view text, std::initializer_list<std::string_view> keywords) {
  for (auto k : keywords)
    if (text::contains_whole_word(text, k)) return true;
  return false;
}

// Reads an unsigned 8-bit decimal with an optional "+"; anything else is 0.
std::uint8_t parse_weight(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return 0;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

bool is_gdpr_country(std::string_view code) {
  for (auto c : GDPR_COUNTRY_CODES)
    if (util::ascii_iequals(c, code)) return true;
  return false;
}

std::string_view seed_pattern_table_text() { return kSeedPatternTable; }

std::string unescape_seed_expression(std::string_view raw) {
  std::string without_newlines;
  without_newlines.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
      ++i;
      continue;
    }
    without_newlines.push_back(raw[i]);
  }
  std::string_view trimmed = util::trim_white_space(without_newlines);
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c == '\\' && !out.empty() && out.back() == '\\') continue;
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> seed_row_frameworks(std::string_view name, std::string_view country_code,
                                             std::string_view category) {
  const std::string l = util::unicode_lower(name);
  if (text::contains_whole_word(l, "iban") && is_gdpr_country(country_code))
    return {"GDPR", "PSD2", "AML 6AMLD"};
  if ((text::contains_whole_word(l, "swift") || text::contains_whole_word(l, "bic")) &&
      util::ascii_iequals(category, "financial"))
    return {"PCI DSS", "AML 6AMLD", "FATF Travel Rule"};
  return {};
}

PiiType seed_row_pii_type(std::string_view name, std::string_view category) {
  const std::string n = util::ascii_lower(name);
  const std::string c = util::ascii_lower(category);
  auto has = [&](std::initializer_list<std::string_view> keywords) { return any_word(n, keywords); };

  if (has({"email"})) return PiiKind::Email;
  if (has({"phone", "mobile", "e.164"})) return PiiKind::Phone;
  if (has({"full name"}) || n == "name") return PiiKind::Name;
  // Before the generic address rule, so "IPv4 Address" is an IP address.
  if (has({"ipv4", "ipv6", "ip address"})) return PiiKind::IpAddress;
  if (has({"mac address"})) return PiiKind::MacAddress;
  if (has({"address"})) return PiiKind::Address;
  if (has({"date of birth", "birth date", "dob"})) return PiiKind::DateOfBirth;
  if (has({"credit card"})) return PiiKind::CreditCard;
  if (has({"debit card"})) return PiiKind::DebitCard;
  if (has({"iban"})) return PiiKind::Iban;
  if (has({"swift", "bic"})) return PiiKind::SwiftBic;
  if (has({"routing"})) return PiiKind::RoutingNumber;
  if (has({"sort code"})) return PiiKind::SortCode;
  if (has({"bank", "account number"})) return PiiKind::BankAccount;
  if (has({"passport"})) return PiiKind::Passport;
  if (has({"driver", "driving license", "driving licence"})) return PiiKind::DriversLicense;
  if (has({"license plate", "licence plate", "vehicle"}) || c == "vehicle") return PiiKind::VehicleReg;
  if (has({"ssn", "social security"})) return PiiKind::Ssn;
  if (has({"aadhaar"})) return PiiKind::Aadhaar;
  if (has({"pan card"})) return PiiKind::PanCard;
  if (has({"gstin"})) return PiiKind::Gstin;
  if (has({"tan"})) return PiiKind::Tan;
  if (has({"cin"})) return PiiKind::Cin;
  if (has({"voter"})) return PiiKind::VoterId;
  if (has({"ration"})) return PiiKind::RationCard;
  if (has({"abha"})) return PiiKind::Abha;
  if (has({"national insurance", "nino"})) return PiiKind::Nino;
  if (has({"cpf"})) return PiiKind::Cpf;
  if (has({"cnpj"})) return PiiKind::Cnpj;
  if (has({"curp"})) return PiiKind::Curp;
  if (has({"rfc"})) return PiiKind::Rfc;
  if (has({"pesel"})) return PiiKind::Pesel;
  if (has({"nric"})) return PiiKind::Nric;
  if (has({"mykad"})) return PiiKind::MyKad;
  if (has({"resident id"}) && has({"(cn)"})) return PiiKind::Cccd;
  if (has({"abn"})) return PiiKind::Abn;
  if (has({"tfn", "tax file number"})) return PiiKind::Tfn;
  if (has({"tax"}) || c == "tax id") return PiiKind::TaxId;
  if (has({"medical record"})) return PiiKind::MedicalRecord;
  if (has({"health"}) || c == "health") return PiiKind::HealthInsuranceId;
  if (has({"imei"})) return PiiKind::Imei;
  if (has({"postal", "zip", "pin code", "pincode"})) return PiiKind::PostalCode;
  if (c == "national id") return PiiType::custom("National ID");
  if (c.empty() || c == "general") return PiiType::custom(std::string(name));
  return PiiType::custom(std::string(category));
}

std::optional<SeedPatternRow> parse_seed_pattern_csv(std::string_view line) {
  auto fields = table_text::split_fields(table_text::strip_carriage_returns(line));
  const std::size_t n = fields.size();
  if (n < kMinFields) return std::nullopt;

  SeedPatternRow row;
  row.country_code = table_text::trim_unquote(fields[1]);
  row.entity_name = table_text::trim_unquote(fields[2]);

  std::string joined;
  for (std::size_t i = 3; i < n - kBackFields; ++i) {
    if (i > 3) joined.push_back(',');
    joined.append(fields[i]);
  }
  row.regex = unescape_seed_expression(table_text::trim_unquote(joined));

  row.weight = parse_weight(table_text::trim_unquote(fields[n - 7]));
  row.category = table_text::trim_unquote(fields[n - 6]);
  row.is_global = row.country_code == "ALL" || table_text::trim_unquote(fields[n - 5]) == "1";

  if (row.country_code.empty() || row.entity_name.empty() || row.regex.empty() ||
      util::ascii_iequals(row.category, "disabled"))
    return std::nullopt;

  row.name = row.is_global ? row.entity_name : row.entity_name + " (" + row.country_code + ")";
  row.frameworks = seed_row_frameworks(row.name, row.country_code, row.category);
  row.pii_type = seed_row_pii_type(row.name, row.category);

  // Only a check: scanners compile the selected expressions themselves.
  if (!Regex::compile(row.regex).ok()) return std::nullopt;
  return row;
}

std::vector<SeedPatternRow> parse_seed_pattern_table(std::string_view text) {
  std::vector<SeedPatternRow> rows;
  auto lines = table_text::split_lines(text);
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (auto row = parse_seed_pattern_csv(lines[i])) rows.push_back(std::move(*row));
  return rows;
}

const std::vector<SeedPatternRow>& seed_pattern_rows() {
  static const std::vector<SeedPatternRow> rows = parse_seed_pattern_table(kSeedPatternTable);
  return rows;
}

}  // namespace tarnwell::scanner
