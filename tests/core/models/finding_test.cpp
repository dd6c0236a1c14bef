/*
 * Checks how a finding record becomes JSON, in two forms that hold the same members in a different
 * order. The plain json form sorts its keys by name, while the ordered form, whose order the
 * pretty export shares, runs from id to last_modified_at. Optional members are left out when
 * unset, except row_number, which is then written as null. The record tests start from minimal()
 * and set further fields on it.
 */
#include "models/finding.hpp"

#include <gtest/gtest.h>

namespace tarnwell::models {
namespace {

using nlohmann::json;
using namespace std::chrono;

// The 12 fields set here, plus compliance_tags as an empty array and row_number as null, make up
// the 14 members that are written for a record with nothing optional.
FindingRecord minimal() {
  FindingRecord f;
  f.id = "f1";
  f.host_id = "h1";
  f.host_name = "Main DB";
  f.database_name = "shop";
  f.table_name = "users";
  f.column_name = "email";
  f.pii_type = PiiKind::Email;
  f.severity = Severity::Medium;
  f.classification = DataClassification::Confidential;
  f.matched_value = "a@b.example";
  f.confidence = 80;
  f.scan_timestamp = FindingTime(sys_days(2025y / 3 / 1) + 10h + 15min + 42s);
  return f;
}

TEST(Finding, MinimalHasFourteenMembersInBothForms) {
  const FindingRecord f = minimal();
  const json value = serialize_finding(f);
  EXPECT_EQ(value.size(), 14u);
  EXPECT_TRUE(value.at("row_number").is_null());
  // The dumped text is compared because json treats 80 and 80.0 as equal; this way a confidence
  // written as a floating point number would be noticed.
  EXPECT_EQ(value.at("confidence").dump(), "80");
  EXPECT_EQ(value.at("compliance_tags"), json::array());
  EXPECT_EQ(value.at("scan_timestamp"), "2025-03-01T10:15:42Z");
  // These seven appear only when set, which takes the full record in the next test from 14 to 21
  // members.
  for (const char* absent : {"full_row", "country_code", "sector", "scan_session_id", "vault_entry_id",
                             "is_masked", "last_modified_at"}) {
    EXPECT_FALSE(value.contains(absent)) << absent;
  }
  EXPECT_EQ(finding_to_ordered_value(f).size(), 14u);
  EXPECT_EQ(
      value.dump(),
      R"({"classification":"confidential","column_name":"email","compliance_tags":[],"confidence":80,)"
      R"("database_name":"shop","host_id":"h1","host_name":"Main DB","id":"f1","matched_value":"a@b.example",)"
      R"("pii_type":"email","row_number":null,"scan_timestamp":"2025-03-01T10:15:42Z","severity":"medium",)"
      R"("table_name":"users"})");
}

TEST(Finding, FullRecordOrderInReplyAndExport) {
  FindingRecord f = minimal();
  f.pii_type = PiiType::custom("Badge");
  f.full_row = json{{"zeta", 1}, {"alpha", 2.5}};
  f.compliance_tags = {"file-scan"};
  f.country_code = "IN";
  f.sector = "bank";
  f.scan_session_id = "s1";
  f.vault_entry_id = "v1";
  // False is a set value and not the same as unset, so is_masked has to appear in the output.
  f.is_masked = false;
  f.row_number = 7;
  f.last_modified_at = "2025-01-01";
  const json value = serialize_finding(f);
  EXPECT_EQ(value.size(), 21u);
  EXPECT_EQ(value.at("is_masked"), false);
  EXPECT_EQ(value.at("pii_type"), json({{"custom", "Badge"}}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  // The default json object keeps its keys sorted, so this list is alphabetical whatever the order
  // of writing.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "classification",  "column_name",      "compliance_tags", "confidence", "country_code",
                      "database_name",   "full_row",         "host_id",         "host_name",  "id",
                      "is_masked",       "last_modified_at", "matched_value",   "pii_type",   "row_number",
                      "scan_session_id", "scan_timestamp",   "sector",          "severity",   "table_name",
                      "vault_entry_id"}));
  keys.clear();
  const nlohmann::ordered_json ordered = finding_to_ordered_value(f);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  // Here the order of writing is kept, so moving a member in the writer changes the exported text
  // and breaks this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "host_id",
                                            "host_name",
                                            "database_name",
                                            "table_name",
                                            "column_name",
                                            "pii_type",
                                            "severity",
                                            "classification",
                                            "matched_value",
                                            "full_row",
                                            "confidence",
                                            "scan_timestamp",
                                            "compliance_tags",
                                            "country_code",
                                            "sector",
                                            "scan_session_id",
                                            "vault_entry_id",
                                            "is_masked",
                                            "row_number",
                                            "last_modified_at"}));
}

TEST(Finding, TimestampFractions) {
  const auto base = FindingTime(sys_days(2024y / 12 / 31) + 23h + 59min + 59s);
  struct Case {
    nanoseconds offset;
    const char* text;
  };
  // The fraction is left out when zero and otherwise has 3, 6 or 9 digits, the fewest that hold
  // the value exactly. So 120ms keeps its last zero as .120, 1us needs six digits and 1ns needs
  // nine.
  const Case cases[] = {
      {0ns, "2024-12-31T23:59:59Z"},           {5ms, "2024-12-31T23:59:59.005Z"},
      {120ms, "2024-12-31T23:59:59.120Z"},     {1us, "2024-12-31T23:59:59.000001Z"},
      {1ns, "2024-12-31T23:59:59.000000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_scan_timestamp(base + c.offset), c.text);
}

TEST(Finding, PrettyExport) {
  // An empty list gives just the two brackets, with no line break between them.
  EXPECT_EQ(findings_to_pretty_json({}), "[]");
  FindingRecord f = minimal();
  f.full_row = json{{"b", 1}, {"a", nullptr}};
  f.is_masked = true;
  const std::string text = findings_to_pretty_json({f});
  // The record keeps its declared order, but full_row is a plain json value and comes out sorted:
  // it was filled with b before a and is written a first. The indent is two spaces, and no line
  // break follows the last bracket.
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"id\": \"f1\",\n"
            "    \"host_id\": \"h1\",\n"
            "    \"host_name\": \"Main DB\",\n"
            "    \"database_name\": \"shop\",\n"
            "    \"table_name\": \"users\",\n"
            "    \"column_name\": \"email\",\n"
            "    \"pii_type\": \"email\",\n"
            "    \"severity\": \"medium\",\n"
            "    \"classification\": \"confidential\",\n"
            "    \"matched_value\": \"a@b.example\",\n"
            "    \"full_row\": {\n"
            "      \"a\": null,\n"
            "      \"b\": 1\n"
            "    },\n"
            "    \"confidence\": 80,\n"
            "    \"scan_timestamp\": \"2025-03-01T10:15:42Z\",\n"
            "    \"compliance_tags\": [],\n"
            "    \"is_masked\": true,\n"
            "    \"row_number\": null\n"
            "  }\n"
            "]");
}

TEST(Finding, ExportSurvivesValuesThatAreNotUtf8) {
  FindingRecord f = minimal();
  // The literal is split because a, b and c are hex digits, and "\xfeabc" would be read as one
  // long escape.
  f.matched_value =
      "\xff\xfe"
      "abc";
  const std::string text = findings_to_pretty_json({f});
  // Each of the two invalid bytes becomes U+FFFD, which is EF BF BD in UTF-8, and the valid "abc"
  // stays. With its default settings the library's dump throws on such bytes, so one odd database
  // value would stop the whole export.
  EXPECT_NE(text.find("\"matched_value\": \"\xef\xbf\xbd\xef\xbf\xbd"
                      "abc\""),
            std::string::npos);
  json object = json::object();
  write_findings_field(object, {minimal(), minimal()});
  ASSERT_TRUE(object.at("findings").is_array());
  EXPECT_EQ(object.at("findings").size(), 2u);
  // The braces form a list holding one record, so the size counts records; the record alone would
  // give 14.
  EXPECT_EQ(finding_to_value({minimal()}).size(), 1u);
}

}  // namespace
}  // namespace tarnwell::models
