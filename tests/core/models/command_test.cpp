/*
 * Pins the JSON that replies, records, workflows and scan progress are written as, and the rules
 * for moving between workflow stages and for reading a batch scan configuration. Most writers are
 * compared as dumped text, so key order, nulls and number formats count as part of the result.
 * Readers are checked through their error text as well as their values. The tests share no state
 * and can run in any order.
 */
#include "models/command.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/json.hpp"

namespace tarnwell::models {
namespace {

using nlohmann::json;

TEST(ReplyEnvelope, FixedKeyOrderAndCompactText) {
  // The outer keys keep the order success, data, error, although a plain json object would sort
  // them and put data first. Keys inside data are sorted: alpha comes before zeta. 100.0 keeps its
  // fraction.
  EXPECT_EQ(ReplyEnvelope::failure("salt required").to_text(),
            R"({"success":false,"data":null,"error":"salt required"})");
  EXPECT_EQ(ReplyEnvelope::ok(json{{"zeta", 1}, {"alpha", 100.0}}).to_text(),
            R"({"success":true,"data":{"alpha":100.0,"zeta":1},"error":null})");
  EXPECT_EQ(ReplyEnvelope::ok(nullptr).to_text(), R"({"success":true,"data":null,"error":null})");
  EXPECT_EQ(ReplyEnvelope::from_result(Err{std::string("boom")}).to_text(),
            R"({"success":false,"data":null,"error":"boom"})");
  // Text from outside that is not UTF-8 must not stop the reply.
  EXPECT_EQ(ReplyEnvelope::failure("bad \xff byte").to_text(),
            "{\"success\":false,\"data\":null,\"error\":\"bad \xef\xbf\xbd byte\"}");
}

TEST(ReplyRecords, OptionalMembers) {
  // A missing server version is left out of this record, whereas the table list below writes null
  // for a missing schema or row count.
  EXPECT_EQ(connection_test_to_json({true, "ok", std::nullopt}),
            json({{"success", true}, {"message", "ok"}}));
  EXPECT_EQ(connection_test_to_json({false, "no", "15.2"}).dump(),
            R"({"message":"no","server_version":"15.2","success":false})");
  EXPECT_EQ(
      table_list_to_json({{"users", std::nullopt, std::nullopt}, {"t", "public", -1}}).dump(),
      R"([{"name":"users","row_count":null,"schema":null},{"name":"t","row_count":-1,"schema":"public"}])");
  // Zero affected rows is still a success.
  EXPECT_EQ(mutation_result_to_json(0).dump(), R"({"rows_affected":0,"success":true})");
  EXPECT_EQ(pattern_test_result_to_json({true, false, true, "High"}).dump(),
            R"({"context_pass":true,"final_confidence":"High","regex_match":true,"validator_pass":false})");
}

TEST(ReplyRecords, SchedulerConfigWritesNullsNotOmissions) {
  SchedulerConfig c;
  c.scan_time = "02:00";
  c.scan_mode = "regex";
  c.frequency = "daily";
  c.host_ids = {"h1"};
  const json j = scheduler_config_to_json(c);
  // Nine members are written even when unset, so a reader can count on each key being present.
  EXPECT_EQ(j.size(), 9u);
  EXPECT_TRUE(j.at("last_run").is_null());
  EXPECT_TRUE(j.at("last_heartbeat").is_null());
  EXPECT_EQ(j.at("days_of_week"), json::array());
  EXPECT_EQ(j.at("host_ids"), json::array({"h1"}));
  EXPECT_EQ(j.at("is_active"), false);
}

TEST(Workflow, StagesAndTransitions) {
  EXPECT_EQ(parse_workflow_stage("review_findings"), WorkflowStage::ReviewFindings);
  // Stage names match exactly: no change of case, no trimming, and no use of the enumerator's own
  // name.
  for (const char* bad : {"Scanning", " scanning", "scanning ", "", "ReviewFindings"}) {
    EXPECT_FALSE(parse_workflow_stage(bad).has_value()) << bad;
  }
  // The cast needs the enumerators to run from 0 without gaps. A stage added without a matching
  // name would fail to come back here.
  for (std::size_t i = 0; i < kWorkflowStageCount; ++i) {
    const auto s = static_cast<WorkflowStage>(i);
    EXPECT_EQ(parse_workflow_stage(workflow_stage_as_str(s)), s);
  }
  EXPECT_EQ(*read_stored_workflow_stage("exported"), WorkflowStage::Exported);
  EXPECT_EQ(read_stored_workflow_stage("Exported").error(),
            "unknown workflow stage in stored row: \"Exported\"");
  EXPECT_FALSE(read_stored_workflow_stage("").ok());
  struct Case {
    WorkflowStage from, to;
    bool ok;
  };
  using S = WorkflowStage;
  // A move to the same stage or to a later one is allowed, even past stages in between, as from
  // Scanning to Exported. A move to an earlier stage is refused.
  const Case cases[] = {
      {S::Exported, S::Exported, true},     {S::ReportReady, S::Exported, true},
      {S::Scanning, S::Exported, true},     {S::ApplyMasking, S::ApplyMasking, true},
      {S::Scanning, S::VaultReview, true},  {S::VaultReview, S::Scanning, false},
      {S::Exported, S::ReportReady, false}, {S::ReviewFindings, S::Scanning, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(can_transition_to(c.from, c.to).ok(), c.ok)
        << workflow_stage_as_str(c.from) << " -> " << workflow_stage_as_str(c.to);
  }
  // The message uses enumerator names such as VaultReview, not the stored form such as
  // apply_masking.
  EXPECT_EQ(can_transition_to(S::VaultReview, S::Scanning).error(),
            "Illegal workflow transition: VaultReview \u2192 Scanning (backward)");
  EXPECT_EQ(can_transition_to(S::Exported, S::ReportReady).error(),
            "Illegal workflow transition: Exported \u2192 ReportReady (backward)");
}

TEST(Workflow, Serialize) {
  WorkflowRecord w{"w1", "s1", WorkflowStage::ApplyMasking, std::nullopt, {}, std::nullopt, "w1", "t0", "t1"};
  json j = serialize_workflow(w);
  // Nine fields less the two unset optionals, proposed_masking_json and report_id. The empty id
  // list is still written, as [].
  EXPECT_EQ(j.size(), 7u);
  EXPECT_EQ(
      j.dump(),
      R"({"correlation_id":"w1","created_at":"t0","id":"w1","scan_session_id":"s1","stage":"apply_masking","updated_at":"t1","vault_entry_ids":[]})");
  // Empty text is a set value, so the key appears and the count rises to 9.
  w.proposed_masking_json = "";
  w.report_id = "r";
  w.vault_entry_ids = {"v1", "v2"};
  j = serialize_workflow(w);
  EXPECT_EQ(j.size(), 9u);
  EXPECT_EQ(j.at("proposed_masking_json"), "");
  EXPECT_EQ(j.at("vault_entry_ids"), json::array({"v1", "v2"}));
}

TEST(ScanProgress, StatusAndPercentage) {
  json j = json::object();
  write_status_field(j);
  // The float is widened to double before it is written, which brings out the digits
  // 33.33333206176758.
  write_percentage_field(j, 100.0f / 3.0f);
  EXPECT_EQ(j.dump(), R"({"percentage":33.33333206176758,"status":"running"})");
  write_percentage_field(j, 50.0f);
  EXPECT_EQ(j.at("percentage").dump(), "50.0");
  // JSON has no form for NaN or infinity, so both are written as null in place of the earlier
  // number.
  write_percentage_field(j, std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(j.at("percentage").is_null());
  write_percentage_field(j, std::numeric_limits<float>::infinity());
  EXPECT_TRUE(j.at("percentage").is_null());
}

}  // namespace
}  // namespace tarnwell::models

namespace tarnwell::models {
namespace {

TEST(BatchScanConfig, Reading) {
  auto all = deserialize_batch_scan_config(nlohmann::json{{"max_file_size", 10},
                                                          {"max_depth", 2},
                                                          {"include_extensions", {"csv", "json"}},
                                                          {"exclude_patterns", nlohmann::json::array()},
                                                          {"follow_symlinks", true}});
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, (BatchScanConfig{10, 2, std::vector<std::string>{"csv", "json"}, std::vector<std::string>{},
                                   true}));
  // Unknown keys are ignored, and null reads the same as a key that is absent.
  EXPECT_EQ(*deserialize_batch_scan_config(nlohmann::json{{"unknown", 1}}), BatchScanConfig{});
  EXPECT_EQ(*deserialize_batch_scan_config(nlohmann::json{{"max_depth", nullptr}}), BatchScanConfig{});
  // An array gives the fields by position, with max_file_size first and follow_symlinks last; null
  // leaves a field unset.
  auto array = deserialize_batch_scan_config(nlohmann::json::array({1, nullptr, nullptr, nullptr, false}));
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->max_file_size, 1u);
  EXPECT_EQ(array->follow_symlinks, false);
  // 500 * 1024 * 1024 bytes.
  EXPECT_EQ(kDefaultMaxFileSize, 524288000u);
  EXPECT_EQ(kDefaultMaxDepth, 50u);
}

TEST(BatchScanConfig, Errors) {
  struct Case {
    nlohmann::json input;
    const char* error;
  };
  // Each message names what was found and what was expected. An array must have exactly five
  // elements: 2 fails here and 6 fails below.
  const Case cases[] = {
      {{{"max_depth", -1}}, "invalid value: integer `-1`, expected u64"},
      {{{"max_file_size", 1.5}}, "invalid type: floating point `1.5`, expected u64"},
      {{{"include_extensions", "csv"}}, "invalid type: string \"csv\", expected a sequence"},
      {{{"follow_symlinks", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {nullptr, "invalid type: null, expected struct BatchScanConfig"},
      {"x", "invalid type: string \"x\", expected struct BatchScanConfig"},
      {7, "invalid type: integer `7`, expected struct BatchScanConfig"},
      {nlohmann::json::array({1, 2}), "invalid length 2, expected struct BatchScanConfig with 5 elements"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_batch_scan_config(c.input);
    ASSERT_FALSE(r.ok()) << c.input.dump();
    EXPECT_EQ(r.error(), c.error) << c.input.dump();
  }
  EXPECT_FALSE(deserialize_batch_scan_config(nlohmann::json::array({1, 2, nullptr, nullptr, true, 6})).ok());
  // A json object cannot hold the same key twice, so the duplicate has to be read from text.
  auto dup = util::read_json_text(R"({"max_file_size":1,"max_file_size":2})", read_batch_scan_config_json);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "duplicate field `max_file_size`");
}

}  // namespace
}  // namespace tarnwell::models
