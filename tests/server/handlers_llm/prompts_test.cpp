// The prompt library: entries, the one-active rule over sequences of toggles
// and deletes, and the prompt test against fake nodes.
#include "server/handlers_llm/llm_fixture.hpp"

namespace tarnwell::server::testing {
namespace {
using nlohmann::json;
using test_support::FakeOllamaNode;
using test_support::FakeReply;

TEST_F(LlmTest, PromptsAreAddedListedUpdatedAndDeleted) {
  EXPECT_EQ(ok("get_prompts"), json::array());
  EXPECT_EQ(err("add_prompt", json::object()), "promptName required");
  EXPECT_EQ(err("add_prompt", {{"promptName", "n"}, {"promptText", "   "}}), "promptText required");
  EXPECT_EQ(err("add_prompt", {{"promptName", 3}, {"promptText", "t"}}), "promptName required");
  EXPECT_EQ(ok("add_prompt", {{"promptName", " Find PII "}, {"promptText", "List the columns."}}),
            json(nullptr));
  ok("add_prompt", {{"prompt_name", "Second"}, {"prompt_text", "t2"}});
  sql("UPDATE pii_prompts SET is_active = 5 WHERE id = 2");

  json list = ok("get_prompts");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["prompt_name"], " Find PII ");
  EXPECT_EQ(list[0]["prompt_text"], "List the columns.");
  EXPECT_EQ(list[0]["is_active"], false);
  EXPECT_EQ(list[1]["is_active"], true);
  EXPECT_EQ(list[0]["id"], 1);
  for (const char* k : {"created_at", "updated_at"})
    EXPECT_EQ(list[0][k].get<std::string>().size(), 19u) << k;

  EXPECT_EQ(err("update_prompt", {{"promptText", "x"}}), "id required");
  EXPECT_EQ(err("update_prompt", {{"id", 1}, {"promptText", "\t"}}), "promptText required");
  EXPECT_EQ(ok("update_prompt", {{"id", 1}, {"promptText", "New text"}}), json(nullptr));
  EXPECT_EQ(ok("update_prompt", {{"id", 77}, {"promptText", "x"}}), json(nullptr));
  EXPECT_EQ(ok("get_prompts")[0]["prompt_text"], "New text");
  EXPECT_EQ(ok("delete_prompt", {{"id", 77}}), json(nullptr));
  EXPECT_EQ(ok("delete_prompt", {{"promptId", 1}}), json(nullptr));
  EXPECT_EQ(ok("get_prompts").size(), 1u);

  sql("UPDATE pii_prompts SET is_active = 'yes'");
  EXPECT_TRUE(err("get_prompts", json::object()).starts_with("collect prompts failed: "));
}

TEST_F(LlmTest, AtMostOnePromptIsActiveAfterEveryStep) {
  struct Step {
    const char* command;
    std::int64_t id;
    std::optional<std::int64_t> active_after;  // nullopt: none active
    const char* error = nullptr;
  };
  const std::vector<std::vector<Step>> sequences = {
      {{"toggle_prompt_active", 1, 1}, {"toggle_prompt_active", 1, std::nullopt}},
      {{"toggle_prompt_active", 1, 1}, {"toggle_prompt_active", 2, 2}, {"toggle_prompt_active", 3, 3}},
      {{"toggle_prompt_active", 2, 2},
       {"delete_prompt", 2, std::nullopt},
       {"toggle_prompt_active", 2, std::nullopt, "prompt 2 not found: Query returned no rows"}},
      {{"toggle_prompt_active", 3, 3},
       {"toggle_prompt_active", 9, 3, "prompt 9 not found: Query returned no rows"}},
      {{"toggle_prompt_active", 1, 1}, {"delete_prompt", 3, 1}, {"toggle_prompt_active", 1, std::nullopt}},
  };
  for (const auto& seq : sequences) {
    sql("DELETE FROM pii_prompts");
    sql("DELETE FROM sqlite_sequence WHERE name = 'pii_prompts'");
    for (int i = 0; i < 3; ++i) ok("add_prompt", {{"promptName", "p"}, {"promptText", "t"}});
    for (const auto& step : seq) {
      auto r = run(step.command, {{"id", step.id}});
      if (step.error) {
        ASSERT_FALSE(r.ok()) << step.command << " " << step.id;
        EXPECT_EQ(r.error(), step.error);
      } else {
        ASSERT_TRUE(r.ok()) << step.command << " " << step.id << ": " << r.error();
      }
      EXPECT_LE(count("SELECT count(*) FROM pii_prompts WHERE is_active != 0"), 1);
      if (step.active_after)
        EXPECT_EQ(
            count("SELECT count(*) FROM pii_prompts WHERE is_active = 1 AND id = ?1", {*step.active_after}),
            1)
            << step.command << " " << step.id;
      else
        EXPECT_EQ(count("SELECT count(*) FROM pii_prompts WHERE is_active != 0"), 0);
    }
  }
}

TEST_F(LlmTest, PromptTestRefusalsComeBeforeAnyRequest) {
  EXPECT_EQ(err("test_prompt", json::object()), "id required");
  EXPECT_EQ(err("test_prompt", {{"id", 5}}), "prompt 5 not found: Query returned no rows");
  ok("add_prompt", {{"promptName", "p"}, {"promptText", "Find PII."}});
  EXPECT_EQ(err("test_prompt", {{"id", 1}}), "no active LLM server found: Query returned no rows");

  FakeOllamaNode node;
  add_node(node.host());
  EXPECT_EQ(ok("test_prompt", {{"id", 1}}), (json{{"error", "Active LLM server has no model assigned"},
                                                  {"model_used", nullptr},
                                                  {"node_used", node.host()},
                                                  {"response", nullptr},
                                                  {"success", false}}));
  EXPECT_EQ(node.http().request_count(), 0u);
}

TEST_F(LlmTest, PromptTestSendsTheExactRequestToTheLowestNode) {
  FakeOllamaNode first;
  FakeOllamaNode second;
  first.serve("[]", "[]", R"({"response":"email is PII","done":true})");
  second.serve("[]", "[]", R"({"response":"wrong node"})");
  ok("add_prompt", {{"promptName", "p"}, {"promptText", "Find PII."}});
  add_node(first.host(), "llama3");
  add_node(second.host(), "phi3");

  json r = ok("test_prompt", {{"id", 1}, {"sampleText", "a@b.example"}});
  EXPECT_EQ(r, (json{{"error", nullptr},
                     {"model_used", "llama3"},
                     {"node_used", first.host()},
                     {"response", "email is PII"},
                     {"success", true}}));
  ASSERT_EQ(first.http().request_count(), 1u);
  auto req = first.http().requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/generate");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.body,
            R"({"model":"llama3","prompt":"Find PII.\n\nInput data:\na@b.example","stream":false})");

  ok("test_prompt", {{"id", 1}, {"sample_text", 12}});
  EXPECT_EQ(first.http().requests().at(1).body,
            R"({"model":"llama3","prompt":"Find PII.\n\nInput data:\n","stream":false})");
  EXPECT_EQ(second.http().request_count(), 0u);
}

TEST_F(LlmTest, FailedPromptTestsCarryTheirReason) {
  ok("add_prompt", {{"promptName", "p"}, {"promptText", "Find PII."}});
  FakeOllamaNode node;
  add_node(node.host(), "llama3");
  struct Case {
    FakeReply reply;
    bool success;
    json response;
    json error;
  };
  FakeReply plain(FakeReply::json("404 page not found", 404));
  plain.content_type = "text/plain";
  FakeReply html(FakeReply::json("<html>"));
  html.content_type = "text/html";
  FakeReply slow(FakeReply::json(R"({"response":"late"})"));
  slow.delay = std::chrono::milliseconds(1000);
  const Case cases[] = {
      {FakeReply::json(R"({"response":""})"), true, "", nullptr},
      {FakeReply::json(R"({"error":"model 'llama3' not found"})", 404), false, nullptr,
       "model 'llama3' not found"},
      {FakeReply::json(R"({"error":"out of memory"})", 500), false, nullptr, "out of memory"},
      {plain, false, nullptr, "404 Not Found"},
      {FakeReply::json(R"({"response":"x"})", 503), false, nullptr, "503 Service Unavailable"},
      {FakeReply::json(R"({"done":true})"), false, nullptr, "unexpected answer from node"},
      {FakeReply::json(R"({"error":"loading"})"), false, nullptr, "loading"},
      {html, false, nullptr, "Failed to parse response: expected value at line 1 column 1"},
      {FakeReply::json(std::string(scanner::kMaxLlmAnswerBytes + 1, ' ')), false, nullptr,
       "HTTP request failed: response body exceeds 16 MiB"},
  };
  for (const auto& c : cases) {
    node.http().enqueue(c.reply);
    json r = ok("test_prompt", {{"id", 1}});
    EXPECT_EQ(r["success"], c.success) << c.error;
    EXPECT_EQ(r["response"], c.response);
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r["model_used"], "llama3");
  }
  handlers::LlmNodeLimits short_wait = handlers::llm_node_limits();
  short_wait.client = std::chrono::milliseconds(200);
  handlers::set_llm_node_limits_for_tests(short_wait);
  node.http().enqueue(slow);
  json r = ok("test_prompt", {{"id", 1}});
  EXPECT_FALSE(r["success"]);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("HTTP request failed: ")) << r["error"];

  sql("DELETE FROM llm_servers");
  const std::string down = test_support::random_loopback_host();
  add_node(down, "llama3");
  r = ok("test_prompt", {{"id", 1}});
  EXPECT_EQ(r["node_used"], down);
  EXPECT_FALSE(r["success"]);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("HTTP request failed: ")) << r["error"];
}

}  // namespace
}  // namespace tarnwell::server::testing
