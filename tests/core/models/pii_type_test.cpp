/*
 * Checks names, display texts and readers for kinds of personal data, and for the severity,
 * classification and scan mode enums. A type is either one of 60 named kinds or a custom one that
 * carries its own name. Its JSON text puts a named kind in quotes, while its stored text is the
 * bare name; a custom type is the same JSON object in both. Stored text is read back by
 * pii_type_from_stored_text and JSON values by read_pii_type, which returns a value or an error.
 */
#include "models/pii_type.hpp"

#include <gtest/gtest.h>

namespace tarnwell::models {
namespace {

using nlohmann::json;

TEST(PiiType, NamedKindsKeepTheirPositionsAndNames) {
  // The numbers pin positions along the enum, so a kind inserted before one of them shifts it and
  // fails here. Custom comes last, at 60, directly after the named kinds 0 to 59.
  EXPECT_EQ(pii_kind_stored_name(PiiKind::Email), "email");
  EXPECT_EQ(pii_kind_stored_name(PiiKind::Cccd), "cccd");
  EXPECT_EQ(static_cast<int>(PiiKind::Cccd), 23);
  EXPECT_EQ(pii_kind_stored_name(PiiKind::CreditCard), "credit_card");
  EXPECT_EQ(static_cast<int>(PiiKind::CreditCard), 26);
  EXPECT_EQ(pii_kind_stored_name(PiiKind::UpiId), "upi_id");
  EXPECT_EQ(static_cast<int>(PiiKind::UpiId), 59);
  EXPECT_EQ(static_cast<int>(PiiKind::Custom), 60);
  for (std::size_t i = 0; i < kNamedPiiKinds; ++i) {
    const auto kind = static_cast<PiiKind>(i);
    // Each named kind makes three round trips: through its stored name, through a JSON value and
    // through the stored text.
    auto back = pii_kind_from_stored_name(pii_kind_stored_name(kind));
    ASSERT_TRUE(back.has_value()) << i;
    EXPECT_EQ(*back, kind);
    auto read = read_pii_type(pii_type_to_json(kind));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, PiiType(kind));
    EXPECT_EQ(pii_type_from_stored_text(pii_type_as_str(kind)), PiiType(kind));
  }
  // "custom" is not the name of a kind by itself, because a custom type also needs the name it
  // carries.
  EXPECT_FALSE(pii_kind_from_stored_name("custom").has_value());
}

TEST(PiiType, DisplayNames) {
  EXPECT_EQ(pii_type_display_name(PiiKind::Ssn), "SSN (US)");
  EXPECT_EQ(pii_type_display_name(PiiKind::DriversLicense), "Driver's License");
  EXPECT_EQ(pii_type_display_name(PiiKind::Cccd), "Resident ID (China)");
  EXPECT_EQ(pii_type_display_name(PiiKind::Coordinates), "GPS Coordinates");
  EXPECT_EQ(pii_type_display_name(PiiKind::VehicleReg), "Vehicle Registration (India)");
  EXPECT_EQ(pii_type_display_name(PiiType::custom("Loyalty No")), "Loyalty No");
  // A custom type displays exactly the name it was given, and an empty name has no fallback text.
  EXPECT_EQ(pii_type_display_name(PiiType::custom("")), "");
}

TEST(PiiType, CustomNamedLikeAKindStaysCustom) {
  // A custom type may reuse the name of a kind without becoming equal to it. The stored texts stay
  // apart as well, email against {"custom":"email"}, so reading back gives the custom type again.
  const auto t = PiiType::custom("email");
  EXPECT_NE(t, PiiType(PiiKind::Email));
  EXPECT_EQ(pii_type_to_json(t), json({{"custom", "email"}}));
  EXPECT_EQ(pii_type_json_text(t), R"({"custom":"email"})");
  EXPECT_EQ(pii_type_as_str(t), R"({"custom":"email"})");
  EXPECT_EQ(pii_type_display_name(t), "email");
  EXPECT_EQ(pii_type_from_stored_text(pii_type_as_str(t)), t);
}

TEST(PiiType, TextFormsOfNamedAndEscapedCustom) {
  EXPECT_EQ(pii_type_json_text(PiiKind::PanCard), "\"pan_card\"");
  EXPECT_EQ(pii_type_as_str(PiiKind::PanCard), "pan_card");
  // Quotes and backslashes inside the name are escaped and survive the
  // removal of the outer quote characters.
  const auto t = PiiType::custom("a\"b\\c\n\x01\"");
  EXPECT_EQ(pii_type_json_text(t), R"({"custom":"a\"b\\c\n\u0001\""})");
  // The object text starts and ends with braces, so there are no outer quotes to remove, even
  // though the name itself ends in a quote.
  EXPECT_EQ(pii_type_as_str(t), pii_type_json_text(t));
  EXPECT_EQ(pii_type_from_stored_text(pii_type_as_str(t)), t);
  EXPECT_EQ(json::parse(pii_type_json_text(t)), pii_type_to_json(t));
}

TEST(PiiType, ReadAcceptedForms) {
  struct Case {
    json input;
    PiiType expected;
  };
  // A named kind may be a string or an object with one key and a null value. A custom type needs
  // the object form, and its name may be empty.
  const Case cases[] = {
      {"email", PiiKind::Email},
      {json::object({{"email", nullptr}}), PiiKind::Email},
      {"upi_id", PiiKind::UpiId},
      {json::object({{"custom", "Badge"}}), PiiType::custom("Badge")},
      {json::object({{"custom", ""}}), PiiType::custom("")},
  };
  for (const auto& c : cases) {
    auto r = read_pii_type(c.input);
    ASSERT_TRUE(r.ok()) << c.input.dump() << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.input.dump();
  }
}

TEST(PiiType, ReadRejections) {
  struct Case {
    json input;
    std::string error_start;
  };
  // Names are neither trimmed nor folded to lower case. "custom" as a bare string is a known
  // variant in the wrong form, so its error differs from that of an unknown name. An object must
  // have exactly one key, which rules out both the empty one and the one with two kinds.
  const Case cases[] = {
      {"Email", "unknown variant `Email`, expected one of `email`, `phone`, "},
      {" email", "unknown variant ` email`, expected one of `email`"},
      {"custom", "invalid type: unit variant, expected newtype variant"},
      {json::object({{"email", 1}}), "invalid type: integer `1`, expected unit"},
      {json::object({{"custom", 5}}), "invalid type: integer `5`, expected a string"},
      {json::object(), "invalid value: map, expected map with a single key"},
      {json::object({{"email", nullptr}, {"phone", nullptr}}),
       "invalid value: map, expected map with a single key"},
      {json::object({{"bogus", nullptr}}), "unknown variant `bogus`"},
      {5, "invalid type: integer `5`, expected string or map"},
      {nullptr, "invalid type: null, expected string or map"},
      {json::array({"email"}), "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = read_pii_type(c.input);
    ASSERT_FALSE(r.ok()) << c.input.dump();
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.input.dump() << " gave: " << r.error();
  }
}

TEST(PiiType, UnknownVariantListsAllSixtyOneNames) {
  auto r = read_pii_type("EMAIL");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("`ifsc`, `upi_id`, `custom`"), std::string::npos) << r.error();
  std::size_t names = 0;
  // Counts the backticks, two around each quoted name; the total works out because "EMAIL"
  // contains none itself.
  for (char c : r.error()) names += c == '`';
  EXPECT_EQ(names, 2u * 62u);  // the offending text plus 61 names
}

TEST(PiiType, ListFailsAsAWhole) {
  auto ok = read_pii_type_list(json::array({"email", json::object({{"custom", "x"}})}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 2u);
  // One bad entry fails the whole list, even with valid ones on both sides, and the error is the
  // one for that entry. No shortened list is returned.
  auto bad = read_pii_type_list(json::array({"email", "emial", "phone"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("unknown variant `emial`", 0), 0u);
}

TEST(Severity, TextsAndReading) {
  EXPECT_EQ(severity_as_str(Severity::Low), "low");
  EXPECT_EQ(severity_as_str(Severity::Critical), "critical");
  auto r = read_severity("high");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Severity::High);
  // The reader matches by exact case, so the capital letter alone makes this an unknown variant.
  auto bad = read_severity("Critical");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "unknown variant `Critical`, expected one of `low`, `medium`, `high`, `critical`");
}

TEST(DataClassification, Texts) {
  EXPECT_EQ(data_classification_as_str(DataClassification::Secret), "secret");
  EXPECT_EQ(data_classification_as_str(DataClassification::Confidential), "confidential");
  EXPECT_EQ(data_classification_as_str(DataClassification::Internal), "internal");
}

TEST(ScanMode, Reading) {
  EXPECT_EQ(*read_scan_mode("hybrid"), ScanMode::Hybrid);
  EXPECT_EQ(*read_scan_mode("llm"), ScanMode::Llm);
  // The object form with a null value works for this enum too; with true as the value it is
  // refused below.
  EXPECT_EQ(*read_scan_mode(json::object({{"regex", nullptr}})), ScanMode::Regex);
  EXPECT_EQ(scan_mode_as_str(ScanMode::Llm), "llm");
  auto bad = read_scan_mode("Regex");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "unknown variant `Regex`, expected one of `regex`, `llm`, `hybrid`");
  EXPECT_FALSE(read_scan_mode(json::object({{"regex", true}})).ok());
  EXPECT_EQ(read_scan_mode(3).error(), "invalid type: integer `3`, expected string or map");
}

}  // namespace
}  // namespace tarnwell::models
