#pragma once
// A sample of detection rows in table order, for tests that need realistic
// patterns without the whole built-in table.
#include <vector>

#include "scanner/pattern.hpp"

namespace tarnwell::scanner::testing {

inline std::vector<PatternDefinition> sample_patterns() {
  using models::PiiKind;
  std::vector<PatternDefinition> out;
  auto add = [&](const char* name, PiiKind kind, const char* regex) {
    PatternDefinition d;
    d.name = name;
    d.regex = regex;
    d.pii_type = kind;
    out.push_back(std::move(d));
  };
  add(R"N(Email Address)N", PiiKind::Email, R"N(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,63}\b)N");
  add(R"N(Phone (US/Canada))N", PiiKind::Phone,
      R"N((?:\+?1[-.\s]?)?\(?[2-9]\d{2}\)?[-.\s]?(?!555)\d{3}[-.\s]?\d{4}\b)N");
  add(R"N(Phone (India))N", PiiKind::Phone, R"N((?:\+?91[\s-]?|0)?[6-9]\d{2}[\s-]?\d{3}[\s-]?\d{4}\b)N");
  add(R"N(Phone (Generic International))N", PiiKind::Phone, R"N(\+[1-9]\d{6,14})N");
  add(R"N(Full Name Pattern)N", PiiKind::Name, R"N(\b[A-Z][a-z]+\s+[A-Z][a-z]+\b)N");
  add(R"N(SSN (US))N", PiiKind::Ssn, R"N(\b\d{3}[-\s]\d{2}[-\s]\d{4}\b)N");
  add(R"N(Passport (US))N", PiiKind::Passport, R"N(\b[A-Z]\d{8}\b)N");
  add(R"N(Driver's License (Florida))N", PiiKind::DriversLicense,
      R"N(\b[A-Z]\d{3}[-\s]?\d{3}[-\s]?\d{2}[-\s]?\d{4}\b)N");
  add(R"N(EIN (US))N", PiiKind::TaxId, R"N(\b\d{2}-\d{7}\b)N");
  add(R"N(Aadhaar (India))N", PiiKind::Aadhaar, R"N(\b[2-9]\d{3}[-\s]?\d{4}[-\s]?\d{4}\b)N");
  add(R"N(Aadhaar VID (India))N", PiiKind::Aadhaar, R"N(\b[2-9]\d{3}[-\s]?\d{4}[-\s]?\d{4}[-\s]?\d{4}\b)N");
  add(R"N(PAN Card (India))N", PiiKind::PanCard, R"N(\b[A-Z]{5}\d{4}[A-Z]\b)N");
  add(R"N(Voter ID (India))N", PiiKind::VoterId, R"N(\b[A-Z]{3}\d{7}\b)N");
  add(R"N(GSTIN (India))N", PiiKind::Gstin, R"N(\b\d{2}[A-Z]{5}\d{4}[A-Z]{1}[A-Z0-9]{1}Z[A-Z0-9]{1}\b)N");
  add(R"N(TAN (India))N", PiiKind::Tan, R"N(\b[A-Z]{4}\d{5}[A-Z]\b)N");
  add(R"N(CIN (India))N", PiiKind::Cin, R"N(\b[UL]\d{5}[A-Z]{2}\d{4}[A-Z]{3}\d{6}\b)N");
  add(R"N(Vehicle Registration (India))N", PiiKind::VehicleReg,
      R"N(\b(AN|AP|AR|AS|BR|CG|CH|DD|DL|DN|GA|GJ|HP|HR|JH|JK|KA|KL|LA|LD|MH|ML|MN|MP|MZ|NL|OD|PB|PY|RJ|SK|TN|TR|TS|UK|UP|WB)[ -]?\d{1,2}[ -]?[A-Z]{1,3}[ -]?\d{1,4}\b)N");
  add(R"N(Ration Card (India))N", PiiKind::RationCard, R"N(\b[A-Z]{2,3}[-/ ]?\d{7,10}\b)N");
  add(R"N(SIN (Canada))N", PiiKind::Sin, R"N(\b\d{3}[-\s]\d{3}[-\s]\d{3}\b)N");
  add(R"N(NI Number (UK))N", PiiKind::Nino, R"N(\b[A-Z]{2}\d{6}[A-D]\b)N");
  add(R"N(NHS Number (UK))N", PiiKind::MedicalRecord, R"N(\b\d{3}[-\s]\d{3}[-\s]\d{4}\b)N");
  add(R"N(CPF (Brazil))N", PiiKind::Cpf, R"N(\b\d{3}\.?\d{3}\.?\d{3}-?\d{2}\b)N");
  add(R"N(CNPJ (Brazil))N", PiiKind::Cnpj, R"N(\b\d{2}\.?\d{3}\.?\d{3}/?\d{4}-?\d{2}\b)N");
  add(R"N(CURP (Mexico))N", PiiKind::Curp, R"N(\b[A-Z]{4}\d{6}[HM][A-Z]{5}[A-Z0-9]\d\b)N");
  add(R"N(RFC (Mexico))N", PiiKind::Rfc, R"N(\b[A-ZÑ&]{3,4}\d{6}[A-Z0-9]{3}\b)N");
  add(R"N(PESEL (Poland))N", PiiKind::Pesel, R"N(\b\d{2}(?:0[1-9]|[12]\d|3[012]|[4-8][1-9])\d{7}\b)N");
  add(R"N(Codice Fiscale (Italy))N", PiiKind::TaxId, R"N(\b[A-Z]{6}\d{2}[A-Z]\d{2}[A-Z]\d{3}[A-Z]\b)N");
  add(R"N(NRIC (Singapore))N", PiiKind::Nric, R"N(\b[STFG]\d{7}[A-Z]\b)N");
  add(R"N(MyKad (Malaysia))N", PiiKind::MyKad, R"N(\b\d{6}[-\s]?\d{2}[-\s]?\d{4}\b)N");
  add(R"N(Resident ID (China))N", PiiKind::Cccd, R"N(\b\d{17}[\dXx]\b)N");
  add(R"N(ABN (Australia))N", PiiKind::Abn, R"N(\b[1-9]\d\s?\d{3}\s?\d{3}\s?\d{3}\b)N");
  add(R"N(Medicare (Australia))N", PiiKind::HealthInsuranceId, R"N(\b\d{4}\s?\d{5}\s?\d\b)N");
  add(R"N(Credit Card (Visa))N", PiiKind::CreditCard, R"N(\b4\d{12}(?:\d{3})?\b)N");
  add(R"N(Credit Card (MasterCard))N", PiiKind::CreditCard,
      R"N(\b(?:5[1-5]\d{2}|222[1-9]|22[3-9]\d|2[3-6]\d{2}|27[01]\d|2720)\d{12}\b)N");
  add(R"N(Credit Card (Generic))N", PiiKind::CreditCard, R"N(\b(?:\d{4}[-\s]?){3}\d{4}\b)N");
  add(R"N(IBAN)N", PiiKind::Iban, R"N(\b[A-Z]{2}\d{2}[A-Z0-9]{11,30}\b)N");
  add(R"N(SWIFT/BIC)N", PiiKind::SwiftBic, R"N(\b[A-Z]{4}[A-Z]{2}[A-Z0-9]{2}(?:[A-Z0-9]{3})?\b)N");
  add(R"N(Routing Number (US))N", PiiKind::RoutingNumber,
      R"N(\b(?:0[1-9]|1[0-2]|2[1-9]|3[0-2]|6[1-9]|7[0-2])\d{7}\b)N");
  add(R"N(Sort Code (UK))N", PiiKind::SortCode, R"N(\b\d{2}-\d{2}-\d{2}\b)N");
  add(R"N(UPI ID (India))N", PiiKind::UpiId,
      R"N(\b[a-zA-Z0-9._-]{1,256}@(?:ybl|okaxis|okhdfcbank|oksbi|okicici|paytm|apl|axl|ibl|jio|airtel|amazon|amazonpay|cred|fi|ptsbi|pthdfc|ptaxis|ptyes|mobikwik|freecharge|kotak|barodampay|finobank|allbank|aubank|dbs|federal|hsbc|idbi|idfcbank|indianbank|kbl|naviaxis|niyoicici|pingpay|rmhdfcbank|sib|tapicici|unitybnk|waicici|yesg|gpay|phonepe|hdfcbank|axisbank|icicibank|sbibank|unionbank|federalbank|indusind|yesbank|rbl|fincare|esaf|ujjivan|kvb|equitas|[a-z]+bank|[a-z]+pay|[a-z]+upi)\b)N");
  add(R"N(IFSC (India))N", PiiKind::Ifsc, R"N(\b[A-Z]{4}0[A-Z0-9]{6}\b)N");
  add(R"N(NPI (National Provider Identifier))N", PiiKind::Npi, R"N(\b1\d{9}\b)N");
  add(R"N(DEA Number)N", PiiKind::DeaNumber, R"N(\b[A-Z]{2}\d{7}\b)N");
  add(R"N(Medical Record Number (Generic))N", PiiKind::Mrn, R"N(\bMRN[-\s]?\d{6,10}\b)N");
  add(R"N(ICD-10 Code)N", PiiKind::MedicalRecord, R"N(\b[A-TV-Z]\d{2}\.\d{1,4}\b)N");
  add(R"N(EHIC (Europe))N", PiiKind::HealthInsuranceId, R"N(\b\d{20}\b)N");
  add(R"N(ABHA Number (India))N", PiiKind::Abha,
      R"N((?i)\b(?:abha|ayushman\s+bharat\s+health\s+account)(?:\s*(?:number|no|id|account)?\.?\s*[:#-]?\s*)\d{2}[-\s]?\d{4}[-\s]?\d{4}[-\s]?\d{4}\b)N");
  add(R"N(ABHA Address (India))N", PiiKind::Abha, R"N((?i)\b[A-Z][A-Z0-9.]{2,62}[A-Z0-9]@abdm\b)N");
  add(R"N(IPv4 Address)N", PiiKind::IpAddress,
      R"N(\b(?:(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\.){3}(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\b)N");
  add(R"N(IPv6 Address)N", PiiKind::IpAddress, R"N(\b(?:[0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4}\b)N");
  add(R"N(IPv6 (Compressed))N", PiiKind::IpAddress,
      R"N(\b(?:[0-9a-fA-F]{1,4}:)+:(?:[0-9a-fA-F]{1,4}:)*[0-9a-fA-F]{1,4}\b)N");
  add(R"N(MAC Address)N", PiiKind::MacAddress, R"N(\b(?:[0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}\b)N");
  add(R"N(IMEI)N", PiiKind::Imei, R"N(\b\d{15}(?:\d{2})?\b)N");
  add(R"N(UUID)N", PiiKind::DeviceId,
      R"N(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)N");
  add("Heroku API Key", PiiKind::ApiKey,
      R"N(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)N");
  add(R"N(ZIP Code (US))N", PiiKind::PostalCode, R"N(\b\d{5}-\d{4}\b)N");
  add(R"N(Postal Code (UK))N", PiiKind::PostalCode, R"N(\b[A-Z]{1,2}\d[A-Z\d]?\s?\d[A-Z]{2}\b)N");
  add(R"N(Postal Code (India))N", PiiKind::PostalCode, R"N(\b[1-9]\d{2}[-\s]?\d{3}\b)N");
  add(R"N(GPS Coordinates (DD))N", PiiKind::Coordinates, R"N(\b-?\d{1,3}\.\d+,\s*-?\d{1,3}\.\d+\b)N");
  add(R"N(GPS Coordinates (DMS))N", PiiKind::Coordinates,
      R"N(\b\d{1,3}°\d{1,2}'\d{1,2}"[NS],\s*\d{1,3}°\d{1,2}'\d{1,2}"[EW]\b)N");
  add(R"N(Date of Birth (US))N", PiiKind::DateOfBirth, R"N(\b\d{1,2}[-/]\d{1,2}[-/]\d{2,4}\b)N");
  add(R"N(Date of Birth (ISO))N", PiiKind::DateOfBirth, R"N(\b\d{4}-\d{2}-\d{2}\b)N");
  add(R"N(Date of Birth (EU))N", PiiKind::DateOfBirth, R"N(\b\d{1,2}\.\d{1,2}\.\d{2,4}\b)N");
  add(R"N(Phone (Russia))N", PiiKind::Phone,
      R"N((?:\+7|8)[\s-]?\(?\d{3}\)?[\s-]?\d{3}[\s-]?\d{2}[\s-]?\d{2})N");
  add(R"N(BVN (Nigeria))N", PiiKind::BankAccount, R"N(\b\d{11}\b)N");
  add(R"N(National ID (Panama))N", PiiKind::TaxId,
      R"N(\b(?:PE|E|N|[23456789](?:AV|PI)?)-\d{3,4}-\d{3,6}\b)N");
  add(R"N(Passport (India))N", PiiKind::Passport, R"N(\b[A-Z]\d{7}\b)N");
  add(R"N(Passport (India - File Based))N", PiiKind::Passport, R"N(\b[A-Z]{2}\d{7}\b)N");
  add(R"N(Driver's License (India))N", PiiKind::DriversLicense, R"N(\b[A-Z]{2}\d{2}\s?\d{4}\d{7}\b)N");
  add(R"N(VIN (Vehicle Identification Number))N", PiiKind::DeviceId, R"N(\b[A-HJ-NPR-Z0-9]{17}\b)N");
  add(R"N(License Plate (US Standard))N", PiiKind::DeviceId, R"N(\b[A-Z0-9]{1,4}[-\s]?[A-Z0-9]{2,5}\b)N");
  add(R"N(License Plate (EU))N", PiiKind::DeviceId,
      R"N(\b[A-Z]{1,3}[-\s]?[A-Z]{0,2}\d{1,4}[-\s]?[A-Z]{0,3}\b)N");
  add(R"N(TOTP Secret)N", PiiKind::SecretKey, R"N(\b[A-Z2-7]{16,32}\b)N");
  add(R"N(Password Hash (bcrypt))N", PiiKind::Password, R"N(\$2[aby]?\$\d{2}\$[./A-Za-z0-9]{53})N");
  add(R"N(Password Hash (argon2))N", PiiKind::Password,
      R"N(\$argon2(?:id|i|d)\$v=\d+\$m=\d+,t=\d+,p=\d+\$[A-Za-z0-9+/]+\$[A-Za-z0-9+/]+)N");
  return out;
}

}  // namespace tarnwell::scanner::testing
