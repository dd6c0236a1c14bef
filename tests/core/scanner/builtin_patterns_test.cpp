// The built-in pattern table: its fixed rows, and per row examples of values
// that the expression must find and near misses that it must not.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/pii_type.hpp"
#include "scanner/pattern.hpp"
#include "scanner/regex.hpp"
#include "scanner/regex_scanner.hpp"
#include "table_fixtures.hpp"

namespace tarnwell::scanner {
namespace {

using models::PiiKind;

// Stored names of the named kinds, in declaration order.
constexpr std::array<std::string_view, models::kNamedPiiKinds> kStoredNames{
    "email",
    "phone",
    "name",
    "address",
    "date_of_birth",
    "ssn",
    "passport",
    "drivers_license",
    "tax_id",
    "voter_id",
    "aadhaar",
    "pan_card",
    "abha",
    "sin",
    "nino",
    "cpf",
    "cnpj",
    "curp",
    "rfc",
    "ssn_uk",
    "pesel",
    "nric",
    "my_kad",
    "cccd",
    "abn",
    "tfn",
    "credit_card",
    "debit_card",
    "bank_account",
    "iban",
    "swift_bic",
    "routing_number",
    "sort_code",
    "medical_record",
    "npi",
    "mrn",
    "dea_number",
    "health_insurance_id",
    "phi",
    "ip_address",
    "mac_address",
    "imei",
    "device_id",
    "fingerprint_id",
    "facial_recognition_id",
    "biometric_template",
    "username",
    "password",
    "api_key",
    "secret_key",
    "access_token",
    "postal_code",
    "coordinates",
    "gstin",
    "tan",
    "cin",
    "vehicle_reg",
    "ration_card",
    "ifsc",
    "upi_id",
};

std::string stored_name(const models::PiiType& type) {
  auto index = static_cast<std::size_t>(type.kind);
  return index < kStoredNames.size() ? std::string(kStoredNames[index]) : "custom";
}

using testing::read_fixture;

std::map<std::string, Regex> compile_table() {
  std::map<std::string, Regex> compiled;
  for (const PatternDefinition& def : builtin_pattern_definitions()) {
    auto regex = Regex::compile(def.regex);
    if (regex) compiled.emplace(def.name, std::move(*regex));
  }
  return compiled;
}

TEST(BuiltinTable, HoldsTheFixedRowsInOrder) {
  const auto expected = read_fixture("builtin_rows.tsv");
  const auto table = builtin_pattern_definitions();
  ASSERT_EQ(expected.size(), 317u);
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    ASSERT_EQ(expected[i].size(), 3u);
    EXPECT_EQ(expected[i][0], std::to_string(i + 1));
    EXPECT_EQ(table[i].name, expected[i][1]) << "row " << i + 1;
    EXPECT_EQ(stored_name(table[i].pii_type), expected[i][2]) << "row " << i + 1 << " " << table[i].name;
  }
  EXPECT_EQ(table.front().name, "Email Address");
  EXPECT_EQ(table[98].name, "Twilio Account SID");
  EXPECT_EQ(table[297].name, "Shopify Access Token");
  EXPECT_EQ(table.back().name, "Password Hash (argon2)");
}

TEST(BuiltinTable, RowsPerTypeAndUniqueNames) {
  std::map<std::string, int> per_type;
  std::set<std::string> names;
  for (const PatternDefinition& def : builtin_pattern_definitions()) {
    ++per_type[stored_name(def.pii_type)];
    EXPECT_TRUE(names.insert(def.name).second) << "duplicate name " << def.name;
  }
  const std::map<std::string, int> expected_counts{
      {"tax_id", 106},
      {"phone", 55},
      {"postal_code", 21},
      {"passport", 19},
      {"access_token", 14},
      {"credit_card", 13},
      {"api_key", 9},
      {"secret_key", 9},
      {"drivers_license", 8},
      {"health_insurance_id", 7},
      {"device_id", 4},
      {"date_of_birth", 3},
      {"ip_address", 3},
      {"medical_record", 3},
      {"routing_number", 3},
      {"aadhaar", 2},
      {"abha", 2},
      {"coordinates", 2},
      {"password", 2},
  };
  for (const auto& [type, count] : expected_counts) EXPECT_EQ(per_type[type], count) << type;
  for (std::string_view single :
       {"email",       "name",        "ssn",          "voter_id", "pan_card",  "sin",       "nino",
        "cpf",         "cnpj",        "curp",         "rfc",      "pesel",     "nric",      "my_kad",
        "cccd",        "abn",         "bank_account", "iban",     "swift_bic", "sort_code", "npi",
        "mrn",         "dea_number",  "mac_address",  "imei",     "gstin",     "tan",       "cin",
        "vehicle_reg", "ration_card", "ifsc",         "upi_id"}) {
    EXPECT_EQ(per_type[std::string(single)], 1) << single;
  }
  for (std::string_view none : {"address", "ssn_uk", "tfn", "debit_card", "phi", "fingerprint_id",
                                "facial_recognition_id", "biometric_template", "username", "custom"}) {
    EXPECT_EQ(per_type.count(std::string(none)), 0u) << none;
  }
}

TEST(BuiltinTable, EveryRowCarriesTheBuiltinDefaults) {
  for (const PatternDefinition& def : builtin_pattern_definitions()) {
    SCOPED_TRACE(def.name);
    EXPECT_TRUE(def.frameworks.empty());
    EXPECT_FALSE(def.primary_framework.has_value());
    EXPECT_FALSE(def.country_code.has_value());
    EXPECT_FALSE(def.category.has_value());
    EXPECT_TRUE(def.enabled);
    EXPECT_EQ(def.weight, 0);
    EXPECT_FALSE(def.regex.empty());
  }
}

TEST(BuiltinTable, EachCallReturnsAFreshEqualList) {
  auto first = builtin_pattern_definitions();
  const auto second = builtin_pattern_definitions();
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].name, second[i].name);
    EXPECT_EQ(first[i].regex, second[i].regex);
    EXPECT_TRUE(first[i].pii_type == second[i].pii_type);
  }
  first.front().name = "changed";
  first.pop_back();
  const auto third = builtin_pattern_definitions();
  EXPECT_EQ(third.front().name, "Email Address");
  EXPECT_EQ(third.size(), 317u);
}

TEST(BuiltinTable, EveryExpressionCompiles) {
  for (const PatternDefinition& def : builtin_pattern_definitions()) {
    auto regex = Regex::compile(def.regex);
    EXPECT_TRUE(regex.ok()) << def.name << ": " << (regex ? std::string() : regex.error());
  }
}

TEST(BuiltinTable, RowsThatShareAnExpression) {
  const auto table = builtin_pattern_definitions();
  EXPECT_EQ(table[90].name, "UUID");
  EXPECT_EQ(table[291].name, "Heroku API Key");
  EXPECT_EQ(table[90].regex, table[291].regex);

  const auto compiled = compile_table();
  const std::string bare = "12345678901";
  for (int row : {187, 191, 206, 207, 227, 259}) {
    const auto& def = table[row - 1];
    auto span = compiled.at(def.name).find(bare);
    ASSERT_TRUE(span.has_value()) << def.name;
    EXPECT_EQ(span->in(bare), bare) << def.name;
  }
  EXPECT_EQ(table[206].pii_type.kind, PiiKind::BankAccount);
}

// The US/Canada row keeps its meaning without look-ahead: any exchange but 555.
TEST(BuiltinTable, UsCanadaPhoneExcludesOnlyThe555Exchange) {
  const auto compiled = compile_table();
  const Regex& phone = compiled.at("Phone (US/Canada)");
  for (std::string_view exchange : {"000", "455", "505", "550", "554", "556", "565", "655", "999"}) {
    const std::string value = "212-" + std::string(exchange) + "-0199";
    auto span = phone.find(value);
    ASSERT_TRUE(span.has_value()) << value;
    EXPECT_EQ(span->in(value), value);
  }
  // Only the ASCII exchange 555 is excluded; other scripts' digits stay digits.
  const std::string arabic_indic = "212-\u0665\u0665\u0665-0199";
  auto span = phone.find(arabic_indic);
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(span->in(arabic_indic), arabic_indic);
  EXPECT_FALSE(phone.find("212-555-0199").has_value());
  EXPECT_FALSE(phone.find("(212) 555 0199").has_value());
}

TEST(BuiltinScanner, CompilesWholeAndReportsThroughValueDetection) {
  const auto table = builtin_pattern_definitions();
  const RegexScanner scanner = compile_patterns(builtin_pattern_definitions());
  ASSERT_EQ(scanner.patterns().size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(scanner.patterns()[i].name, table[i].name);
  }

  auto reported = [&](std::string_view value, std::string_view name) {
    for (const PatternMatch& m : scan_value(scanner, value, Narrowing::None)) {
      if (m.pattern_name == name) return std::string(m.matched_text);
    }
    return std::string();
  };
  EXPECT_EQ(reported("call 415-867-5309 today", "Phone (US/Canada)"), "415-867-5309");
  EXPECT_EQ(reported("call 415-555-0199 today", "Phone (US/Canada)"), "");

  const std::string uuid = "01234567-89ab-cdef-0123-456789abcdef";
  EXPECT_EQ(reported("device " + uuid, "UUID"), uuid);
  EXPECT_EQ(reported("device " + uuid, "Heroku API Key"), "");
  EXPECT_EQ(reported("HEROKU_API_KEY: " + uuid, "Heroku API Key"), uuid);
}

TEST(BuiltinExamples, EveryRowHasAMatchAndANearMiss) {
  std::map<std::string, std::pair<int, int>> seen;
  for (const auto& fields : read_fixture("builtin_examples.tsv")) {
    ASSERT_GE(fields.size(), 3u);
    if (fields[1] == "match") ++seen[fields[0]].first;
    if (fields[1] == "miss") ++seen[fields[0]].second;
  }
  for (const PatternDefinition& def : builtin_pattern_definitions()) {
    EXPECT_GE(seen[def.name].first, 1) << "no match example for " << def.name;
    EXPECT_GE(seen[def.name].second, 1) << "no near miss for " << def.name;
  }
  EXPECT_EQ(seen.size(), 317u) << "examples name a row that the table lacks";
}

TEST(BuiltinExamples, ExpressionsFindExactlyTheirExamples) {
  const auto compiled = compile_table();
  for (const auto& fields : read_fixture("builtin_examples.tsv")) {
    ASSERT_GE(fields.size(), 3u);
    const std::string& name = fields[0];
    const std::string& value = fields[2];
    auto regex = compiled.find(name);
    ASSERT_NE(regex, compiled.end()) << name;
    auto span = regex->second.find(value);
    if (fields[1] == "match") {
      const std::string& expected = fields.size() > 3 ? fields[3] : value;
      ASSERT_TRUE(span.has_value()) << name << " does not match \"" << value << "\"";
      EXPECT_EQ(span->in(value), expected) << name << " on \"" << value << "\"";
    } else {
      ASSERT_EQ(fields[1], "miss");
      EXPECT_FALSE(span.has_value()) << name << " matches near miss \"" << value << "\" as \""
                                     << (span ? std::string(span->in(value)) : "") << "\"";
    }
  }
}

}  // namespace
}  // namespace tarnwell::scanner
