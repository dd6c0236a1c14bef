// Keywords that derive a type or a sensitivity also match in the plural:
// followed by "s" or "es", and still never inside another word.
#include <gtest/gtest.h>

#include "scanner/entity_classification.hpp"
#include "scanner/seed_registry.hpp"
#include "scanner/text.hpp"

namespace tarnwell::scanner {
namespace {

using models::PiiKind;
using models::PiiType;

TEST(KeywordPlurals, WholeWordsWithPluralEndings) {
  struct Case {
    const char* text;
    const char* keyword;
    bool hit;
  };
  const Case cases[] = {
      {"gps coordinates", "coordinate", true},
      {"home addresses", "address", true},
      {"taxes (xx)", "tax", true},
      {"pan cards", "pan card", true},
      {"addressed to", "address", false},
      {"coordinated", "coordinate", false},
      {"taxis", "tax", false},
      {"coordinatess", "coordinate", false},
      {"coordinateses", "coordinate", false},
      {"coordinatesé", "coordinate", false},
      {"bicycles", "bic", false},
      {"arabics", "bic", false},
      {"e.164s", "e.164", true},
      {"(cn)s", "(cn)", true},  // a keyword ending in punctuation needs no boundary after it
  };
  for (const auto& c : cases) EXPECT_EQ(text::contains_whole_word(c.text, c.keyword), c.hit) << c.text;
}

TEST(KeywordPlurals, SensitivityAndTypeFromPluralNames) {
  auto level = [](const char* name) { return std::string(classify_entity_name(name).sensitivity_level); };
  EXPECT_EQ(level("GPS Coordinates"), "medium");
  EXPECT_EQ(level("coordinates"), "medium");
  EXPECT_EQ(level("Email Addresses"), "medium");
  EXPECT_EQ(level("Passports"), "high");
  EXPECT_EQ(level("Taxes"), "high");
  EXPECT_EQ(level("Passwords"), "critical");
  EXPECT_EQ(level("Coordinated Universal Time"), "low");
  EXPECT_EQ(level("Phone (Philippines)"), "medium");

  struct Case {
    const char* name;
    PiiType want;
  };
  const Case cases[] = {
      {"IP Addresses (XX)", PiiKind::IpAddress},
      {"Home Addresses (GB)", PiiKind::Address},
      {"Vehicles (DE)", PiiKind::VehicleReg},
      {"Taxes Paid (XX)", PiiKind::TaxId},
      {"Postal Codes (NL)", PiiKind::PostalCode},
      {"Addressed To (XX)", PiiType::custom("Addressed To (XX)")},
      {"Taxis (XX)", PiiType::custom("Taxis (XX)")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(models::pii_type_as_str(seed_row_pii_type(c.name, "General")), models::pii_type_as_str(c.want))
        << c.name;
}

}  // namespace
}  // namespace tarnwell::scanner
