#include "dispatch.hpp"

#include <gtest/gtest.h>

#include "handlers/masking.hpp"
#include "handlers/stubs.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"
#include "registry.hpp"
#include "server_test_support.hpp"

namespace tarnwell::server {
namespace {
using nlohmann::json;

TEST(SnakeCaseKey, RewritesOnlyAsciiCapitals) {
  const std::pair<const char*, const char*> cases[] = {
      {"sessionId", "session_id"},
      {"hostIds", "host_ids"},
      {"dbType", "db_type"},
      {"ID", "i_d"},
      {"hostID", "host_i_d"},
      {"ip4Addr", "ip4_addr"},
      {"_Id", "_id"},
      {"a_B", "a_b"},
      {"host_id", "host_id"},
      {"", ""},
      {"Ärger", "Ärger"},
      {"xÄy", "xÄy"},
      {"A", "a"},
      {"a-B c", "a-_b c"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(snake_case_key(in), want) << in;
}

TEST(NormalizeArgKeys, RewritesDeeplyAndSnakeCaseWinsCollisions) {
  json in = json::parse(R"({"hostId":7,"host_id":8,"hostIds":[{"innerKey":1,"list":[{"deepKey":true}]}],
                            "name":"sessionId","values":["camelCase"]})");
  json want = json::parse(R"({"host_id":8,"host_ids":[{"inner_key":1,"list":[{"deep_key":true}]}],
                              "name":"sessionId","values":["camelCase"]})");
  EXPECT_EQ(normalize_arg_keys(in), want);
  EXPECT_EQ(normalize_arg_keys(json::parse(R"({"sessionId":"a","session_id":"b"})")),
            json::parse(R"({"session_id":"b"})"));
  EXPECT_EQ(normalize_arg_keys(json("sessionId")), json("sessionId"));
  EXPECT_EQ(normalize_arg_keys(json::parse(R"([{"aB":1},2])")), json::parse(R"([{"a_b":1},2])"));
  EXPECT_TRUE(normalize_arg_keys(json()).is_null());
}

TEST(Envelope, FixedKeyOrderCompact) {
  EXPECT_EQ(envelope_json(true, json{{"b", 1}, {"a", 2.0}}, nullptr),
            R"({"success":true,"data":{"a":2.0,"b":1},"error":null})");
  std::string err = "salt required";
  EXPECT_EQ(envelope_json(false, json(5), &err), R"({"success":false,"data":null,"error":"salt required"})");
  EXPECT_EQ(envelope_json(true, nullptr, nullptr), R"({"success":true,"data":null,"error":null})");
  // Invalid UTF-8 in a reply never aborts the answer.
  EXPECT_EQ(envelope_json(true, json(std::string("a\xff")), nullptr),
            "{\"success\":true,\"data\":\"a\xEF\xBF\xBD\",\"error\":null}");
}

TEST(JsonBody, NestingLimitAndErrorPrefix) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_body(nested(127)).ok());
  auto deep = parse_json_body(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_TRUE(deep.error().starts_with("Failed to parse the request body as JSON: ")) << deep.error();
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_json_body("[\"" + std::string(500, '[') + "\"]").ok());
  for (const char* bad : {"", "{", "{\"a\":}", "nul", "{} x"}) {
    auto r = parse_json_body(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().starts_with("Failed to parse the request body as JSON: ")) << r.error();
  }
}

// A broken body can carry a password or a token; its error names the place
// of the fault and never the bytes around it.
TEST(JsonBody, ErrorsGiveThePositionAndNoInputBytes) {
  const std::string secret = "hunter2-secret-password";
  const std::pair<std::string, const char*> cases[] = {
      {R"({"password":")" + secret, "EOF while parsing a string at line 1 column 36"},
      {R"({"password":)" + secret + "}", "expected value at line 1 column 13"},
      {R"({"token":")" + secret + "\xff\"}", "invalid unicode code point at line 1 column 35"},
      {R"({"token":")" + secret + "\n\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"a\":1,\n\"pw\":\"" + secret + "\" " + secret + "}", "expected `,` or `}` at line 2 column 32"},
      {"[\"" + secret + "\"] " + secret, "trailing characters at line 1 column 29"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [body, want] : cases) {
    auto r = parse_json_body(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error(), std::string("Failed to parse the request body as JSON: ") + want) << body;
    EXPECT_EQ(r.error().find("hunter"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find('\xff'), std::string::npos);
  }
  // However large the body, the error stays one short line.
  auto huge = parse_json_body("{\"password\":\"" + std::string(4 << 20, 'h') + "\xff");
  ASSERT_FALSE(huge.ok());
  EXPECT_LT(huge.error().size(), 120u) << huge.error().substr(0, 200);
}

TEST(JsonContentType, AcceptsJsonAndSuffix) {
  for (const char* ok : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                         "application/vnd.api+json", "application/problem+json; q=1"})
    EXPECT_TRUE(is_json_content_type(ok)) << ok;
  for (const char* no : {"text/json", "text/plain", "application/jsonx", "application/+json", "", "json",
                         "multipart/form-data", "application/x-www-form-urlencoded"})
    EXPECT_FALSE(is_json_content_type(no)) << no;
}

TEST(Registry, HoldsEveryCommandWithItsOwnHandler) {
  const auto& reg = command_registry();
  EXPECT_EQ(reg.size(), 128u);
  EXPECT_EQ(known_commands().size(), 127u);
  EXPECT_TRUE(reg.contains("get_session_table_inventory"));
  for (const auto& name : known_commands()) EXPECT_TRUE(reg.contains(name)) << name;
  EXPECT_EQ(&command_registry(), &reg);

  auto state = testing::make_state();
  for (const char* masked : {"get_masking_rules", "save_masking_rule", "delete_masking_rule", "apply_masking",
                             "reveal_pii", "get_vault_stats", "get_masking_audit_log"}) {
    auto r = reg.at(masked)(*state, json{{"any", 1}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("UPGRADE_REQUIRED::coming_soon::Data Masking ships in v0.2.0."))
        << masked;
  }
  for (const auto& [name, handler] : reg) EXPECT_NE(handler, &handlers::unimplemented_command) << name;
}

TEST(RunCommand, CountsKnownAndUnknownApart) {
  auto state = testing::make_state();
  auto& m = observability::metrics();
  double unknown_before = m.value("tarnwell_invoke_unknown_total", {{"cmd", "startScan"}});
  double ok_before = m.value("tarnwell_invoke_total", {{"cmd", "get_support_email"}, {"outcome", "ok"}});
  double err_before = m.value("tarnwell_invoke_total", {{"cmd", "set_offline_mode"}, {"outcome", "error"}});

  EXPECT_FALSE(run_command(*state, "startScan", nullptr).has_value());
  auto ok = run_command(*state, "get_support_email", nullptr);
  ASSERT_TRUE(ok && ok->ok());
  auto err = run_command(*state, "set_offline_mode", json{{"enabled", true}});
  ASSERT_TRUE(err && !err->ok());

  EXPECT_EQ(m.value("tarnwell_invoke_unknown_total", {{"cmd", "startScan"}}), unknown_before + 1);
  EXPECT_EQ(m.value("tarnwell_invoke_total", {{"cmd", "startScan"}, {"outcome", "error"}}), 0);
  EXPECT_EQ(m.value("tarnwell_invoke_total", {{"cmd", "get_support_email"}, {"outcome", "ok"}}),
            ok_before + 1);
  EXPECT_EQ(m.value("tarnwell_invoke_total", {{"cmd", "set_offline_mode"}, {"outcome", "error"}}),
            err_before + 1);
  EXPECT_GE(m.observations("tarnwell_invoke_seconds", {{"cmd", "get_support_email"}, {"outcome", "ok"}}), 1u);
}

}  // namespace
}  // namespace tarnwell::server
