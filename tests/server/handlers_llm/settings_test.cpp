// The LLM provider settings: defaults, stored form, key masking with the key
// kept in the secret store, refusals, and the connection test against fakes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "blocking_pool.hpp"
#include "peer_pool.hpp"
#include "server/handlers_llm/llm_fixture.hpp"
#include "server/server_test_support.hpp"

namespace tarnwell::server::testing {
namespace {
using nlohmann::json;
using test_support::FakeReply;
using test_support::HttpFake;

constexpr const char* kKey = "sk-zq81-DISTINCTIVE-llm-key";
const std::string kMask(handlers::API_KEY_MASK);
const std::string kKeyRef = "__KEYSTORE_REF__:llm_config:api_key";

json openai_config(const std::string& key, json extra = json::object()) {
  json c = {{"provider", {{"type", "openai"}, {"api_key", key}, {"model", "gpt-4o"}}},
            {"max_tokens", 512},
            {"timeout_seconds", 5},
            {"enable_cache", false},
            {"batch_size", 3}};
  c.update(extra);
  return c;
}

json ollama_config(const std::string& endpoint) {
  return {
      {"provider", {{"type", "ollama"}, {"endpoint", endpoint}, {"model", "llama3"}, {"temperature", 0.7}}},
      {"max_tokens", 100},
      {"timeout_seconds", 5},
      {"enable_cache", true},
      {"batch_size", 10},
      {"language_hints", {"English"}}};
}

std::string findings_text(int n) {
  json findings = json::array();
  for (int i = 0; i < n; ++i)
    findings.push_back({{"column_name", "c" + std::to_string(i)},
                        {"pii_type", "email"},
                        {"confidence", 0.9},
                        {"matched_value", "v"}});
  return json{{"findings", findings}, {"success", true}}.dump();
}

FakeReply openai_answer(const std::string& text) {
  return FakeReply::json(json{{"choices", {{{"message", {{"content", text}}}}}}}.dump());
}

TEST_F(LlmTest, FreshStoreGivesTheDefaultsAndLeavesAnEmptyTable) {
  EXPECT_EQ(ok("get_llm_config"),
            json::parse(R"({"batch_size":10,"enable_cache":true,"language_hints":["English","Hindi","Tamil",
                 "Telugu","Marathi","Kannada"],"max_tokens":4096,"provider":{"type":"disabled"},"timeout_seconds":60})"));
  EXPECT_EQ(count("SELECT count(*) FROM app_kv"), 0);
}

TEST_F(LlmTest, SavedSettingsAreStoredInDeclarationOrderAndReadBack) {
  json saved = ollama_config("http://127.0.0.1:11434");
  saved.erase("language_hints");
  const json reply = ok("set_llm_config", {{"config", saved}});
  EXPECT_EQ(reply["language_hints"].size(), 6u);
  // The reply widens the stored float.
  EXPECT_EQ(reply["provider"]["temperature"], static_cast<double>(0.7f));
  EXPECT_EQ(ok("get_llm_config"), reply);
  EXPECT_EQ(
      stored_settings(),
      "{\n  \"provider\": {\n    \"type\": \"ollama\",\n    \"endpoint\": \"http://127.0.0.1:11434\",\n"
      "    \"model\": \"llama3\",\n    \"temperature\": 0.7\n  },\n  \"max_tokens\": 100,\n"
      "  \"timeout_seconds\": 5,\n  \"enable_cache\": true,\n  \"batch_size\": 10,\n  \"language_hints\": [\n"
      "    \"English\",\n    \"Hindi\",\n    \"Tamil\",\n    \"Telugu\",\n    \"Marathi\",\n    \"Kannada\"\n"
      "  ]\n}");
  // The settings object itself serves when there is no `config`.
  EXPECT_EQ(ok("set_llm_config", ollama_config("https://ollama.internal/"))["provider"]["endpoint"],
            "https://ollama.internal/");
}

TEST_F(LlmTest, UnreadableSettingsAreRefusedBySaveAndTest) {
  struct Case {
    json config;
    std::string error;
  };
  json no_key = openai_config(kKey);
  no_key["provider"].erase("api_key");
  json unknown = openai_config(kKey);
  unknown["provider"]["type"] = "OpenAI";
  const std::string endpoint_rule =
      "invalid LLM config: endpoint must be an http or https URL without user information, query or fragment";
  const Case cases[] = {
      {no_key, "invalid LLM config: missing field `api_key`"},
      {unknown,
       "invalid LLM config: unknown variant `OpenAI`, expected one of `ollama`, `openai`, `anthropic`, "
       "`disabled`"},
      {openai_config(kKey, {{"max_tokens", -1}}),
       "invalid LLM config: invalid value: integer `-1`, expected u32"},
      {openai_config(
           kKey,
           {{"provider", {{"type", "openai"}, {"api_key", kKey}, {"model", "m"}, {"temperature", 1e39}}}}),
       "invalid LLM config: temperature out of range"},
      {ollama_config("ftp://h"), endpoint_rule},
      {ollama_config("http://admin:pw@10.0.0.5:11434"), endpoint_rule},
      {ollama_config("http://10.0.0.5:11434/?x=1"), endpoint_rule},
      {ollama_config("http://10.0.0.5:11434/#f"), endpoint_rule},
      {ollama_config("10.0.0.5:11434"), endpoint_rule},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err("set_llm_config", {{"config", c.config}}), c.error) << c.config.dump();
    EXPECT_EQ(err("test_llm_connection", {{"config", c.config}}), c.error) << c.config.dump();
    // No error text shows the key.
    EXPECT_EQ(c.error.find(kKey), std::string::npos);
  }
  EXPECT_EQ(stored_settings(), "<none>");
  EXPECT_EQ(openai.request_count(), 0u);
}

TEST_F(LlmTest, TheKeyLivesInTheSecretStoreAndReplacesTheMaskForTheSameProviderOnly) {
  json reply = ok("set_llm_config", {{"config", openai_config(kKey)}});
  EXPECT_EQ(reply["provider"]["api_key"], kMask);
  EXPECT_EQ(secret("llm_config:api_key"), kKey);
  EXPECT_NE(stored_settings().find(kKeyRef), std::string::npos);

  json got = ok("get_llm_config");
  EXPECT_EQ(got["provider"]["api_key"], kMask);
  // The reply sent back keeps the stored key.
  EXPECT_EQ(ok("set_llm_config", {{"config", got}})["provider"]["api_key"], kMask);
  EXPECT_EQ(secret("llm_config:api_key"), kKey);

  // Testing with the mask uses the stored key.
  openai.enqueue(openai_answer(findings_text(3)));
  EXPECT_EQ(ok("test_llm_connection", {{"config", got}})["message"],
            "Connection successful. Detected 3 PII fields.");
  ASSERT_EQ(openai.request_count(), 1u);
  EXPECT_EQ(openai.requests()[0].header("authorization"), std::string("Bearer ") + kKey);

  const std::string dump = dump_store();
  EXPECT_EQ(dump.find(kKey), std::string::npos);
  EXPECT_NE(dump.find(kKeyRef), std::string::npos);

  // The mask under another provider type stands for no key.
  json switched = got;
  switched["provider"]["type"] = "anthropic";
  EXPECT_EQ(ok("set_llm_config", {{"config", switched}})["provider"]["api_key"], "");
  EXPECT_EQ(secret("llm_config:api_key"), std::nullopt);
  EXPECT_EQ(stored_settings().find(kKeyRef), std::string::npos);
  switched["provider"]["api_key"] = kMask;
  ok("test_llm_connection", {{"config", switched}});
  ASSERT_EQ(anthropic.request_count(), 1u);
  EXPECT_EQ(anthropic.requests()[0].header("x-api-key").value_or(""), "");
}

TEST_F(LlmTest, SavingWithoutAKeyDeletesTheEntry) {
  ok("set_llm_config", {{"config", openai_config(kKey)}});
  EXPECT_EQ(ok("set_llm_config", {{"config", openai_config("")}})["provider"]["api_key"], "");
  EXPECT_EQ(secret("llm_config:api_key"), std::nullopt);
  ok("set_llm_config", {{"config", openai_config(kKey)}});
  ok("set_llm_config", {{"config", ollama_config("http://127.0.0.1:11434")}});
  EXPECT_EQ(secret("llm_config:api_key"), std::nullopt);
  EXPECT_EQ(dump_store().find(kKey), std::string::npos);
}

TEST_F(LlmTest, FailedWriteKeepsThePreviousSettingsAndKey) {
  ok("set_llm_config", {{"config", openai_config(kKey)}});
  const std::string before = stored_settings();
  sql("CREATE TRIGGER app_kv_frozen BEFORE UPDATE ON app_kv BEGIN SELECT RAISE(ABORT, 'frozen'); END");
  EXPECT_EQ(err("set_llm_config", {{"config", openai_config("sk-other-key", {{"max_tokens", 9}})}}),
            "write app_kv failed: frozen");
  EXPECT_EQ(secret("llm_config:api_key"), kKey);
  EXPECT_EQ(stored_settings(), before);
  EXPECT_EQ(ok("get_llm_config")["max_tokens"], 512);
}

TEST_F(LlmTest, StoredTextThatDoesNotReadFailsGet) {
  ok("get_llm_config");
  sql("INSERT INTO app_kv (key, value) VALUES ('llm_config', '{\"provider\": {\"type\": \"disabled\"}}')");
  EXPECT_EQ(err("get_llm_config", json::object()),
            "parse LLM config failed: missing field `max_tokens` at line 1 column 34");
}

TEST_F(LlmTest, ConnectionTestReportsEachOutcome) {
  HttpFake ollama;
  struct Case {
    FakeReply reply;
    bool success;
    std::string message;
  };
  auto ollama_text = [](const std::string& text) { return FakeReply::json(json{{"response", text}}.dump()); };
  const Case cases[] = {
      {ollama_text("```json\n" + findings_text(3) + "\n```"), true,
       "Connection successful. Detected 3 PII fields."},
      {ollama_text(""), true, "Connection successful. Detected 0 PII fields."},
      {ollama_text(R"({"findings":[],"success":false})"), false, "Unknown error"},
      {ollama_text(R"({"findings":[],"success":false,"error":"quota"})"), false, "quota"},
      {FakeReply::json(R"({"done":true})"), false, "Connection failed: unexpected answer from provider"},
      {ollama_text("{}"), false,
       "Connection failed: JSON parsing failed: Failed to parse LLM response: missing field `findings` at "
       "line 1 "
       "column 2"},
      {FakeReply::json(R"({"error":"boom"})", 500), false,
       "Connection failed: HTTP request failed: Ollama returned status: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    ollama.enqueue(c.reply);
    json r = ok("test_llm_connection", ollama_config(ollama.base_url()));
    EXPECT_EQ(r["success"], c.success) << c.message;
    EXPECT_EQ(r["message"], c.message);
    EXPECT_TRUE(r["latency_ms"].is_number_unsigned());
  }
  EXPECT_EQ(ollama.request_count(), std::size(cases));

  openai.enqueue(FakeReply::json(R"({"error":{"message":"bad key"}})", 401));
  EXPECT_EQ(ok("test_llm_connection", {{"config", openai_config(kKey)}})["message"],
            "Connection failed: HTTP request failed: OpenAI returned status: 401 Unauthorized");
  EXPECT_EQ(stored_settings(), "<none>");
}

TEST_F(LlmTest, ConnectionTestThatCannotSendTouchesNoFake) {
  EXPECT_EQ(ok("test_llm_connection", {{"config",
                                        {{"provider", {{"type", "disabled"}}},
                                         {"max_tokens", 1},
                                         {"timeout_seconds", 1},
                                         {"enable_cache", true},
                                         {"batch_size", 1}}}}),
            (json{{"latency_ms", 0}, {"message", "LLM provider is disabled"}, {"success", false}}));
  json zero = openai_config(kKey, {{"timeout_seconds", 0}});
  json r = ok("test_llm_connection", {{"config", zero}});
  EXPECT_EQ(r["message"], "Connection failed: HTTP request failed: Timeout was reached");
  const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port());
  r = ok("test_llm_connection", {{"config", ollama_config(closed)}});
  EXPECT_FALSE(r["success"]);
  EXPECT_TRUE(r["message"].get<std::string>().starts_with("Connection failed: HTTP request failed: "));
  EXPECT_EQ(openai.request_count() + anthropic.request_count(), 0u);
}

TEST_F(LlmTest, NoLockIsHeldWhileAProviderIsAnswering) {
  std::promise<void> arrived;
  std::promise<void> release;
  auto released = release.get_future().share();
  openai.respond([&](const test_support::FakeRequest&) {
    arrived.set_value();
    released.wait();
    return openai_answer(findings_text(1));
  });
  auto pending = std::async(std::launch::async, [&] {
    return run_command(*state_, "test_llm_connection", json{{"config", openai_config(kKey)}});
  });
  arrived.get_future().wait();
  // Both read the store while the provider still holds its answer.
  EXPECT_EQ(ok("get_llm_config")["provider"]["type"], "disabled");
  EXPECT_EQ(ok("get_prompts"), json::array());
  release.set_value();
  auto r = pending.get();
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ((**r)["message"], "Connection successful. Detected 1 PII fields.");
}

}  // namespace
}  // namespace tarnwell::server::testing

namespace tarnwell::server::testing {
namespace {

// Provider calls wait on their own pool: while they are held, commands on
// the store still answer, and the call past the pool's size is refused at
// once with the fixed text rather than queued.
TEST_F(LlmTest, HeldProviderCallsLeaveStoreCommandsFreeAndAFullPoolRefusesAtOnce) {
  constexpr int kHeld = 4;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool released = false;
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  openai.respond([&](const test_support::FakeRequest&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return openai_answer(findings_text(1));
  });

  // Fewer store threads than held calls: on one shared pool the held calls
  // would take them all.
  BlockingPool pool(2);
  http::Handler invoke = invoke_command(state_, pool, std::make_shared<PeerPool>(kHeld));
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  std::thread net([&] { ioc.run(); });
  std::vector<std::future<http::Response>> pending;
  auto call = [&](const std::string& cmd, const json& args) {
    http::Request req =
        request("POST", "/api/v1/invoke/" + cmd, {{"content-type", "application/json"}}, args.dump());
    req.route_param = cmd;
    return boost::asio::co_spawn(boost::asio::make_strand(ioc), drive(&invoke, std::move(req)),
                                 boost::asio::use_future);
  };
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    release();
    for (auto& p : pending) p.wait();
    work.reset();
    net.join();
  }};

  const json test_args = {{"config", openai_config(kKey)}};
  for (int i = 0; i < kHeld; ++i) pending.push_back(call("test_llm_connection", test_args));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == kHeld; }));
  }

  const auto answered = [](std::future<http::Response>& f) {
    return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };
  for (const char* cmd : {"get_llm_config", "get_prompts", "get_scan_sessions"}) {
    auto fast = call(cmd, json::object());
    ASSERT_TRUE(answered(fast)) << cmd << " waited behind the held provider calls";
    EXPECT_TRUE(fast.get().body.starts_with(R"({"success":true,)")) << cmd;
  }
  auto refused = call("test_llm_connection", test_args);
  ASSERT_TRUE(answered(refused));
  EXPECT_EQ(refused.get().body,
            R"({"success":false,"data":null,"error":"too many requests in progress, try again"})");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(arrived, kHeld);
  }

  release();
  for (auto& p : pending) {
    ASSERT_TRUE(answered(p));
    EXPECT_NE(p.get().body.find("Connection successful. Detected 1 PII fields."), std::string::npos);
  }
  pending.clear();
  // The slots are free again.
  auto again = call("test_llm_connection", test_args);
  ASSERT_TRUE(answered(again));
  EXPECT_NE(again.get().body.find("Connection successful."), std::string::npos);
}

}  // namespace
}  // namespace tarnwell::server::testing
