// Which validators confirm a match: only those that verify a check digit or
// check character put a match ahead of the type priorities; a validator that
// checks only a shape leaves them to decide.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan_helpers.hpp"

namespace tarnwell::scanner {
namespace {

using models::PiiKind;
using testing::def;
using testing::names_of;

struct Case {
  std::vector<PatternDefinition> rows;
  std::string value;
  std::string winner;
};

void expect_winners(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto found = scan_value(compile_patterns(c.rows), c.value);
    EXPECT_EQ(names_of(found), std::vector<std::string>{c.winner}) << c.value;
  }
}

TEST(Confirmation, ShapeValidatorsLeaveThePrioritiesToDecide) {
  expect_winners({
      // An Australian BSB has the shape of an Indian PIN code.
      {{def("BSB (Australia)", PiiKind::RoutingNumber, R"(\b\d{3}[-\s]\d{3}\b)"),
        def("Postal Code (India)", PiiKind::PostalCode, R"(\b[1-9]\d{2}[-\s]?\d{3}\b)")},
       "123-456",
       "BSB (Australia)"},
      // A registration number has the shape of an Indian passport.
      {{def("Registration", PiiKind::DeaNumber, R"(\b[A-Z]{2}\d{7}\b)"),
        def("Passport (India - File Based)", PiiKind::Passport, R"(\b[A-Z]{2}\d{7}\b)")},
       "AB1234563",
       "Registration"},
      {{def("Passport (India)", PiiKind::Passport, R"(\b[A-Z]\d{7}\b)"),
        def("Driver's License (California)", PiiKind::DriversLicense, R"(\b[A-Z]\d{7}\b)")},
       "J1234567",
       "Passport (India)"},  // equal priorities: the earlier row
      // A national number has the shape of an Indian mobile number with its leading 0.
      {{def("National number", PiiKind::Pesel, R"(\b\d{2}(?:0[1-9]|[12]\d|3[012]|[4-8][1-9])\d{7}\b)"),
        def("Phone (India)", PiiKind::Phone, R"((?:\+?91[\s-]?|0)?[6-9]\d{2}[\s-]?\d{3}[\s-]?\d{4}\b)")},
       "07221234567",
       "National number"},
      {{def("Vehicle (India)", PiiKind::VehicleReg, R"(\bMH\d{2}AB\d{4}\b)"),
        def("Resident card", PiiKind::Nric, R"(\bMH\d{2}AB\d{4}\b)")},
       "MH12AB1234",
       "Resident card"},
  });
}

TEST(Confirmation, CheckDigitValidatorsStillWinOverPriorities) {
  expect_winners({
      // The other row's type has the better priority, but only the card's
      // Luhn digit was checked.
      {{def("Sixteen digits", PiiKind::Nric, R"(\b\d{16}\b)"),
        def("Card", PiiKind::CreditCard, R"(\b\d{16}\b)")},
       "4111111111111111",
       "Card"},
      {{def("Twelve digits", PiiKind::Pesel, R"(\b\d{12}\b)"),
        def("Aadhaar", PiiKind::Aadhaar, R"(\b\d{12}\b)")},
       "234567890124",
       "Aadhaar"},
      {{def("Account", PiiKind::Cnpj, R"(\bGB\w+\b)"), def("IBAN", PiiKind::Iban, R"(\bGB\w+\b)")},
       "GB82WEST12345698765432",
       "IBAN"},
      {{def("Tax", PiiKind::Curp, R"(\b\d{11}\b)"), def("CPF", PiiKind::Cpf, R"(\b\d{11}\b)")},
       "52998224725",
       "CPF"},
      {{def("Company", PiiKind::Nric, R"(\b\d{14}\b)"), def("CNPJ", PiiKind::Cnpj, R"(\b\d{14}\b)")},
       "11222333000181",
       "CNPJ"},
      {{def("Code", PiiKind::Rfc, R"(\b\w{15}\b)"), def("GSTIN (India)", PiiKind::Gstin, R"(\b\w{15}\b)")},
       "29ABCDE1234F1ZW",
       "GSTIN (India)"},
      // Identifiers checked by their own names' rules.
      {{def("Phone", PiiKind::Phone, R"(\b\d{3}[-\s]\d{3}[-\s]\d{4}\b)"),
        def("NHS Number (UK)", PiiKind::MedicalRecord, R"(\b\d{3}[-\s]\d{3}[-\s]\d{4}\b)")},
       "943 476 5919",
       "NHS Number (UK)"},
      {{def("Phone", PiiKind::Phone, R"(\b\d{9}\b)"),
        def("Routing Number (US)", PiiKind::RoutingNumber, R"(\b\d{9}\b)")},
       "021000021",
       "Routing Number (US)"},
      {{def("PESEL (Poland)", PiiKind::Pesel, R"(\b\d{11}\b)"),
        def("ABN (Australia)", PiiKind::Abn, R"(\b\d{11}\b)")},
       "51824753556",
       "ABN (Australia)"},
      // A code list is no check digit: the BIC's country leaves the priorities to decide.
      {{def("Code", PiiKind::Rfc, R"(\b[A-Z]{8}\b)"), def("SWIFT/BIC", PiiKind::SwiftBic, R"(\b[A-Z]{8}\b)")},
       "DEUTDEFF",
       "Code"},
  });
}

// A card of the big networks whose digits also pass Verhoeff is a card; any other
// sixteen digits that pass both stay with the type priorities, where the VID ranks first.
TEST(Confirmation, ACardNetworksNumberIsNoAadhaarVid) {
  const std::vector<PatternDefinition> rows = {
      def("Aadhaar VID (India)", PiiKind::Aadhaar, R"(\b\d{4}[-\s]?\d{4}[-\s]?\d{4}[-\s]?\d{4}\b)"),
      def("Card", PiiKind::CreditCard, R"(\b\d{4}[-\s]?\d{4}[-\s]?\d{4}[-\s]?\d{4}\b)"),
  };
  // Each passes Luhn and Verhoeff.
  const std::pair<std::string, std::string> cases[] = {
      {"4945807302157365", "Card"},
      {"4945 8073 0215 7365", "Card"},
      {"5100200753292618", "Card"},
      {"2221851590458472", "Card"},
      {"2720-1527-3806-7564", "Card"},
      {"2220229697329154", "Aadhaar VID (India)"},
      {"9445290784547482", "Aadhaar VID (India)"},
  };
  auto scanner = compile_patterns(rows);
  for (const auto& [value, winner] : cases)
    EXPECT_EQ(names_of(scan_value(scanner, value)), std::vector<std::string>{winner}) << value;
}

}  // namespace
}  // namespace tarnwell::scanner
