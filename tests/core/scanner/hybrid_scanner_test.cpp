// The LLM chat client against recording fakes of Ollama, OpenAI and
// Anthropic, and the reading of model answers.
#include "scanner/hybrid_scanner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "support/http_fake.hpp"
#include "support/loopback.hpp"

namespace tarnwell::scanner {
namespace {
using models::NlpError;
using nlohmann::json;
using test_support::FakeReply;
using test_support::HttpFake;

constexpr const char* kKey = "sk-test-7f3a9c2e-distinctive";

RowSample one_column_row() {
  RowSample row;
  row.table = "users";
  row.database = "crm";
  row.columns = {{"email", "a@b.example"}};
  return row;
}

models::NLPConfig config_with(models::LLMProvider provider, std::vector<std::string> hints = {}) {
  models::NLPConfig c;
  c.provider = std::move(provider);
  c.max_tokens = 256;
  c.timeout_seconds = 10;
  c.language_hints = std::move(hints);
  return c;
}

const char* kThreeFindings =
    R"({"findings":[{"column_name":"a","pii_type":"name","confidence":0.9,"matched_value":"x"},)"
    R"({"column_name":"b","pii_type":"email","confidence":1,"matched_value":"y","reasoning":null},)"
    R"({"column_name":"c","pii_type":"phone","confidence":0.5,"matched_value":"z","reasoning":"r"}],)"
    R"("success":true,"error":null})";

// Points the OpenAI and Anthropic requests at fakes for one test.
class ProviderFakes : public ::testing::Test {
 protected:
  void SetUp() override {
    set_llm_provider_bases_for_tests(LlmProviderBases{openai.base_url(), anthropic.base_url()});
  }
  void TearDown() override { set_llm_provider_bases_for_tests(std::nullopt); }

  HttpFake openai;
  HttpFake anthropic;
  HttpFake ollama;
};

TEST(LlmPrompts, SystemPromptIsTheFixedText) {
  EXPECT_EQ(kLlmSystemPrompt.size(), 1952u);
  EXPECT_EQ(std::count(kLlmSystemPrompt.begin(), kLlmSystemPrompt.end(), '\n'), 56);
  EXPECT_TRUE(
      kLlmSystemPrompt.starts_with("You are a PII (Personally Identifiable Information) detection expert."));
  EXPECT_TRUE(kLlmSystemPrompt.ends_with("\n\nIf no PII is found, return an empty findings array."));
  EXPECT_NE(kLlmSystemPrompt.find("\n  ABHA, voter ID/EPIC,"), std::string_view::npos);
  EXPECT_NE(kLlmSystemPrompt.find("\n      \"confidence\": 0.95,\n"), std::string_view::npos);
}

TEST(LlmPrompts, RowPromptLayout) {
  RowSample row = one_column_row();
  EXPECT_EQ(
      build_row_prompt(row, {"English", "Hindi"}),
      "Analyze the following database row for PII:\n\nTable: users\nDatabase: crm\n\nColumns:\n"
      "- email: a@b.example\n\nLanguage/context hints: English, Hindi\n\nIdentify any PII in this data.");
  row.columns.clear();
  EXPECT_EQ(build_row_prompt(row, {}),
            "Analyze the following database row for PII:\n\nTable: users\nDatabase: crm\n\nColumns:\n"
            "\nIdentify any PII in this data.");
  // Names and values go in as they are.
  row.columns = {{"n\"1", "line\nbreak"}, {"n2", "v2"}};
  const auto text = build_row_prompt(row, {});
  EXPECT_NE(text.find("- n\"1: line\nbreak\n"), std::string::npos);
  EXPECT_NE(text.find("- n2: v2\n"), std::string::npos);
}

TEST(LlmAnswerParsing, ReadsTheSpanBetweenTheOuterBraces) {
  auto fenced = parse_llm_detection_response(std::string("Here you go:\n```json\n") + kThreeFindings +
                                             "\n```\nHope this helps.");
  ASSERT_TRUE(fenced.ok()) << fenced.error().display();
  ASSERT_EQ(fenced->findings.size(), 3u);
  EXPECT_EQ(fenced->findings[0], (NLPDetectionResult{"a", "name", 0.9f, "x", std::nullopt}));
  EXPECT_EQ(fenced->findings[1].confidence, 1.0f);
  EXPECT_EQ(fenced->findings[1].reasoning, std::nullopt);
  EXPECT_EQ(fenced->findings[2].reasoning, "r");
  EXPECT_TRUE(fenced->success);
  EXPECT_EQ(fenced->error, std::nullopt);

  auto refused = parse_llm_detection_response(R"({"findings":[],"success":false,"error":"no access"})");
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->error, "no access");

  // An array stands for an object, members in declaration order.
  auto positional = parse_llm_detection_response(R"({"findings":[["c","t",0.25,"v","why"]],"success":true})");
  ASSERT_TRUE(positional.ok()) << positional.error().display();
  EXPECT_EQ(positional->findings[0], (NLPDetectionResult{"c", "t", 0.25f, "v", "why"}));
}

TEST(LlmAnswerParsing, TextWithoutAnAnswerObjectIsAnEmptySuccess) {
  for (const char* text : {"", "no braces at all", "} then {", "only a closing }", "{ never closed"}) {
    auto r = parse_llm_detection_response(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, NLPDetectionResponse{}) << text;
  }
}

TEST(LlmAnswerParsing, UnreadableAnswersFailWithTheReadersText) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string prefix = "JSON parsing failed: Failed to parse LLM response: ";
  const Case cases[] = {
      {"{}", "missing field `findings` at line 1 column 2"},
      {R"({"Findings":[],"success":true})", "missing field `findings` at line 1 column 30"},
      {R"({"findings":[]})", "missing field `success` at line 1 column 15"},
      {R"({"findings":[{"column_name":"a","pii_type":"t","matched_value":"v"}],"success":true})",
       "missing field `confidence` at line 1 column 67"},
      {R"({"findings":[{"column_name":"a","pii_type":"t","confidence":"0.9","matched_value":"v"}],"success":true})",
       "invalid type: string \"0.9\", expected f32 at line 1 column 65"},
      {R"({"findings":null,"success":true})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"findings":[["a","t",0.5,"v"]],"success":true})",
       "invalid length 4, expected struct NLPDetectionResult with 5 elements at line 1 column 30"},
      {R"({"findings":[],"success":true,"success":true})", "duplicate field `success` at line 1 column 39"},
      {R"({"findings":[],"success":true} {"findings":[],"success":true})",
       "trailing characters at line 1 column 32"},
      {R"(The placeholder {name} is filled: {"findings":[],"success":true})", ""},
      {R"({"findings":[{"column_name":"a"})", "missing field `pii_type` at line 1 column 32"},
  };
  for (const auto& c : cases) {
    auto r = parse_llm_detection_response(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, NlpError::Kind::JsonParsingFailed);
    const std::string shown = r.error().display();
    if (c.error.empty())
      EXPECT_TRUE(shown.starts_with(prefix)) << shown;
    else
      EXPECT_EQ(shown, prefix + c.error) << c.text;
  }
}

TEST_F(ProviderFakes, OllamaRequestIsExactAndItsResponseIsRead) {
  ollama.enqueue(FakeReply::json(json{{"response", kThreeFindings}, {"done", true}}.dump()));
  auto r = call_llm_detector(
      config_with(models::OllamaProvider{ollama.base_url(), "llama3", std::nullopt}, {"English"}),
      one_column_row());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->findings.size(), 3u);
  ASSERT_EQ(ollama.request_count(), 1u);
  const auto req = ollama.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/generate");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_FALSE(req.header("authorization").has_value());
  const std::string prompt =
      std::string(kLlmSystemPrompt) + "\n\n" + build_row_prompt(one_column_row(), {"English"});
  EXPECT_EQ(req.body, R"({"model":"llama3","options":{"num_predict":256,"temperature":0.1},"prompt":)" +
                          json(prompt).dump() + R"(,"stream":false})");
}

TEST_F(ProviderFakes, OllamaEndpointIsUsedAsStored) {
  ollama.enqueue(FakeReply::json(R"({"response":""})"));
  auto r = call_llm_detector(config_with(models::OllamaProvider{ollama.base_url() + "/", "m", 0.5f}),
                             one_column_row());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(ollama.requests().at(0).target, "//api/generate");
  EXPECT_NE(ollama.requests()[0].body.find(R"("temperature":0.5})"), std::string::npos);
}

TEST_F(ProviderFakes, OpenAiRequestIsExact) {
  openai.enqueue(FakeReply::json(json{{"choices", {{{"message", {{"content", kThreeFindings}}}}}}}.dump()));
  auto r =
      call_llm_detector(config_with(models::OpenAiProvider{kKey, "gpt-4o", std::nullopt}), one_column_row());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->findings.size(), 3u);
  const auto req = openai.requests().at(0);
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(req.body, R"({"max_tokens":256,"messages":[{"content":)" +
                          json(std::string(kLlmSystemPrompt)).dump() + R"(,"role":"system"},{"content":)" +
                          json(build_row_prompt(one_column_row(), {})).dump() +
                          R"(,"role":"user"}],"model":"gpt-4o","temperature":0.1})");
}

TEST_F(ProviderFakes, AnthropicRequestNeverCarriesATemperature) {
  anthropic.enqueue(
      FakeReply::json(json{{"content", {{{"type", "text"}, {"text", kThreeFindings}}}}}.dump()));
  auto r = call_llm_detector(config_with(models::AnthropicProvider{kKey, "claude", 0.9f}), one_column_row());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->findings.size(), 3u);
  const auto req = anthropic.requests().at(0);
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), kKey);
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.body, R"({"max_tokens":256,"messages":[{"content":)" +
                          json(build_row_prompt(one_column_row(), {})).dump() +
                          R"(,"role":"user"}],"model":"claude",)" + R"("system":)" +
                          json(std::string(kLlmSystemPrompt)).dump() + "}");
}

TEST_F(ProviderFakes, AnswersWithoutTheTextMemberGiveNoFindings) {
  struct Case {
    HttpFake* fake;
    models::LLMProvider provider;
    std::string body;
  };
  const Case cases[] = {
      {&ollama, models::OllamaProvider{ollama.base_url(), "m", {}}, R"({"done":true})"},
      {&ollama, models::OllamaProvider{ollama.base_url(), "m", {}}, R"({"response":7})"},
      {&openai, models::OpenAiProvider{kKey, "m", {}}, R"({"choices":[]})"},
      {&openai, models::OpenAiProvider{kKey, "m", {}}, R"({"choices":[{"message":{"content":null}}]})"},
      {&anthropic, models::AnthropicProvider{kKey, "m", {}}, R"({"id":"x"})"},
      {&anthropic, models::AnthropicProvider{kKey, "m", {}}, R"({"content":["text"]})"},
  };
  for (const auto& c : cases) {
    c.fake->enqueue(FakeReply::json(c.body));
    const auto config = config_with(c.provider);
    auto r = call_llm_detector(config, one_column_row());
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().display();
    EXPECT_EQ(*r, NLPDetectionResponse{}) << c.body;
    c.fake->enqueue(FakeReply::json(c.body));
    auto raw = request_llm_completion(config, one_column_row());
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(*raw, std::nullopt) << c.body;
  }
}

TEST_F(ProviderFakes, FailedExchangesAreHttpErrors) {
  // A refused status: its body, however large, is not read.
  FakeReply unauthorized = FakeReply::json(std::string(20 * 1024 * 1024, 'x'), 401);
  openai.enqueue(unauthorized);
  auto r = call_llm_detector(config_with(models::OpenAiProvider{kKey, "m", {}}), one_column_row());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, NlpError::Kind::RequestFailed);
  EXPECT_EQ(r.error().display(), "HTTP request failed: OpenAI returned status: 401 Unauthorized");

  anthropic.enqueue(FakeReply::json("{}", 599));
  r = call_llm_detector(config_with(models::AnthropicProvider{kKey, "m", {}}), one_column_row());
  EXPECT_EQ(r.error().display(), "HTTP request failed: Anthropic returned status: 599 <unknown status code>");

  ollama.enqueue(FakeReply::json(R"({"error":"model not found"})", 404));
  r = call_llm_detector(config_with(models::OllamaProvider{ollama.base_url(), "m", {}}), one_column_row());
  EXPECT_EQ(r.error().display(), "HTTP request failed: Ollama returned status: 404 Not Found");

  // A successful status with a body past the cap is a transport failure.
  ollama.enqueue(FakeReply::json(std::string(kMaxLlmAnswerBytes + 1, ' ')));
  r = call_llm_detector(config_with(models::OllamaProvider{ollama.base_url(), "m", {}}), one_column_row());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "HTTP request failed: response body exceeds 16 MiB");

  const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port());
  r = call_llm_detector(config_with(models::OllamaProvider{closed, "m", {}}), one_column_row());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, NlpError::Kind::RequestFailed);
  EXPECT_TRUE(r.error().display().starts_with("HTTP request failed: ")) << r.error().display();

  // A key that is no valid header value fails before sending, without
  // showing the key.
  const std::string bad_key = std::string(kKey) + "\r\nX-Injected: 1";
  r = call_llm_detector(config_with(models::OpenAiProvider{bad_key, "m", {}}), one_column_row());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().find(kKey), std::string::npos) << r.error().display();
  EXPECT_EQ(openai.request_count(), 1u);
}

TEST_F(ProviderFakes, BodyThatIsNotJsonIsAJsonError) {
  ollama.enqueue(FakeReply::json("<html>busy</html>"));
  auto r =
      call_llm_detector(config_with(models::OllamaProvider{ollama.base_url(), "m", {}}), one_column_row());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, NlpError::Kind::JsonParsingFailed);
  EXPECT_EQ(r.error().display(), "JSON parsing failed: expected value at line 1 column 1");
}

TEST_F(ProviderFakes, DisabledAndZeroTimeLimitSendNothing) {
  auto r = call_llm_detector(config_with(models::DisabledProvider{}), one_column_row());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, NLPDetectionResponse{});

  auto c = config_with(models::OllamaProvider{ollama.base_url(), "m", {}});
  c.timeout_seconds = 0;
  r = call_llm_detector(c, one_column_row());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "HTTP request failed: Timeout was reached");
  EXPECT_EQ(ollama.request_count(), 0u);
  EXPECT_EQ(openai.request_count() + anthropic.request_count(), 0u);
}

TEST_F(ProviderFakes, SlowAnswerRunsIntoTheTimeLimit) {
  FakeReply slow = FakeReply::json(R"({"response":""})");
  slow.delay = std::chrono::milliseconds(1500);
  ollama.enqueue(slow);
  auto c = config_with(models::OllamaProvider{ollama.base_url(), "m", {}});
  c.timeout_seconds = 1;
  auto r = call_llm_detector(c, one_column_row());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, NlpError::Kind::RequestFailed);
  EXPECT_NE(r.error().display().find("timed out"), std::string::npos) << r.error().display();
}

TEST(LlmEndpoints, OnlyPlainHttpUrlsAreAccepted) {
  for (const char* ok : {"http://127.0.0.1:11434", "https://ollama.internal", "http://node-1:8080/base/",
                         "HTTP://[::1]:11434", "http://h/api"})
    EXPECT_TRUE(is_acceptable_ollama_endpoint(ok)) << ok;
  for (const char* bad : {"", "127.0.0.1:11434", "ftp://h", "file:///etc/passwd", "http://", "http:///x",
                          "http://user@h", "http://u:p@h:1", "http://h/?q=1", "http://h/#top", "http://h /x",
                          "http://h\n", "http://h\\@evil", "gopher://h:70", "http://h\xc3\xa9"})
    EXPECT_FALSE(is_acceptable_ollama_endpoint(bad)) << bad;
}

}  // namespace
}  // namespace tarnwell::scanner
