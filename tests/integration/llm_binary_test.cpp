// LLM settings, nodes and prompts over HTTP against the real binary, with an
// Ollama endpoint and an Ollama node served by fakes.
#include <gtest/gtest.h>

#include "scan_e2e_support.hpp"
#include "support/http_fake.hpp"
#include "support/ollama_fake.hpp"

namespace tarnwell::integration {
namespace {
using test_support::FakeOllamaNode;
using test_support::FakeReply;
using test_support::HttpFake;

TEST(LlmBinary, SettingsAreSavedMaskedAndTestedThroughTheEndpoint) {
  ServerProcess server;
  HttpFake ollama;
  ollama.enqueue(FakeReply::json(
      R"({"response":"{\"findings\":[{\"column_name\":\"email\",\"pii_type\":\"email\",\"confidence\":0.99,)"
      R"(\"matched_value\":\"jane@example.com\"}],\"success\":true}"})"));
  const json config = {
      {"provider", {{"type", "ollama"}, {"endpoint", ollama.base_url()}, {"model", "llama3"}}},
      {"maxTokens", 64},
      {"timeoutSeconds", 5},
      {"enableCache", true},
      {"batchSize", 1}};
  EXPECT_EQ(call(server, "get_llm_config", json::object())["provider"], (json{{"type", "disabled"}}));
  json saved = call(server, "set_llm_config", {{"config", config}});
  EXPECT_EQ(saved["provider"]["endpoint"], ollama.base_url());
  EXPECT_EQ(saved["max_tokens"], 64);
  EXPECT_EQ(call(server, "get_llm_config", json::object()), saved);

  json tested = call(server, "test_llm_connection", {{"config", config}});
  EXPECT_EQ(tested["success"], true);
  EXPECT_EQ(tested["message"], "Connection successful. Detected 1 PII fields.");
  ASSERT_EQ(ollama.request_count(), 1u);
  const auto req = ollama.requests()[0];
  EXPECT_EQ(req.target, "/api/generate");
  const json body = json::parse(req.body);
  EXPECT_EQ(body["options"], (json{{"num_predict", 64}, {"temperature", 0.1}}));
  EXPECT_NE(body["prompt"].get<std::string>().find("- email: jane@example.com\n"), std::string::npos);

  // A key sent once comes back masked and never in clear.
  const std::string key = "sk-binary-test-6b1d-secret";
  json openai = {{"provider", {{"type", "openai"}, {"apiKey", key}, {"model", "gpt"}}},
                 {"max_tokens", 1},
                 {"timeout_seconds", 1},
                 {"enable_cache", true},
                 {"batch_size", 1}};
  json masked = call(server, "set_llm_config", openai);
  EXPECT_EQ(masked["provider"]["api_key"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  const json got = invoke(server, "get_llm_config", json::object());
  EXPECT_EQ(got.dump().find(key), std::string::npos);

  json refused = invoke(server, "set_llm_config",
                        {{"config",
                          {{"provider", {{"type", "ollama"}, {"endpoint", "http://u:p@h"}, {"model", "m"}}},
                           {"max_tokens", 1},
                           {"timeout_seconds", 1},
                           {"enable_cache", true},
                           {"batch_size", 1}}}});
  EXPECT_EQ(refused["error"],
            "invalid LLM config: endpoint must be an http or https URL without user information, query or "
            "fragment");
  EXPECT_EQ(server.stop(), 0);
}

TEST(LlmBinary, NodesAndPromptsOverHttp) {
  ServerProcess server;
  FakeOllamaNode node;
  node.serve(R"([{"name":"llama3","size_vram":1073741824}])", R"([{"name":"llama3"},{"name":"phi3"}])",
             R"({"response":"the email column"})");

  EXPECT_EQ(invoke(server, "add_llm_node", {{"ipAddress", "a b"}})["error"], "invalid ipAddress: a b");
  call(server, "add_llm_node", {{"ipAddress", " " + node.host() + " "}});
  json servers = call(server, "get_llm_servers", json::object());
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["ip_address"], node.host());
  EXPECT_EQ(servers[0]["status"], "active");
  EXPECT_EQ(servers[0]["vram_usage_gb"], 1.0);
  const auto id = servers[0]["id"].get<std::int64_t>();
  EXPECT_EQ(call(server, "get_available_models", {{"nodeId", id}}), (json{"llama3", "phi3"}));
  EXPECT_EQ(call(server, "check_node_status", {{"nodeId", id}})["is_reachable"], true);
  call(server, "set_node_model", {{"nodeId", id}, {"modelName", "llama3"}});

  call(server, "add_prompt", {{"promptName", "Columns"}, {"promptText", "Which columns hold PII?"}});
  call(server, "toggle_prompt_active", {{"promptId", 1}});
  EXPECT_EQ(call(server, "get_prompts", json::object())[0]["is_active"], true);
  EXPECT_EQ(invoke(server, "toggle_prompt_active", {{"promptId", 2}})["error"],
            "prompt 2 not found: Query returned no rows");
  json result = call(server, "test_prompt", {{"promptId", 1}, {"sampleText", "email=a@b.example"}});
  EXPECT_EQ(result, (json{{"error", nullptr},
                          {"model_used", "llama3"},
                          {"node_used", node.host()},
                          {"response", "the email column"},
                          {"success", true}}));
  EXPECT_EQ(
      node.http().requests().back().body,
      R"({"model":"llama3","prompt":"Which columns hold PII?\n\nInput data:\nemail=a@b.example","stream":false})");
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace tarnwell::integration
