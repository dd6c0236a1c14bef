// The Ollama node registry against fake nodes on port 11434 of random
// loopback addresses: arguments, stored rows, probes, model listings and
// reachability.
#include <condition_variable>
#include <mutex>

#include "server/handlers_llm/llm_fixture.hpp"

namespace tarnwell::server::testing {
namespace {
using nlohmann::json;
using test_support::FakeOllamaNode;
using test_support::FakeReply;

TEST(LlmIdArgument, FirstKeyPresentDecides) {
  struct Case {
    json args;
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {
      {{{"id", 7}}, 7},
      {{{"node_id", -3}}, -3},
      {{{"prompt_id", 0}}, 0},
      {{{"nodeId", 9223372036854775807LL}}, 9223372036854775807LL},
      {{{"id", "7"}}, std::nullopt},
      {{{"id", 7.0}}, std::nullopt},
      {{{"id", true}}, std::nullopt},
      {{{"id", nullptr}}, std::nullopt},
      {{{"id", 9223372036854775808ULL}}, std::nullopt},
      {{{"id", "7"}, {"node_id", 7}}, std::nullopt},
      {{{"promptId", 4}, {"prompt_id", 5}}, 4},
      {json::object(), std::nullopt},
      {json::array({7}), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = handlers::llm_id_arg(c.args);
    if (c.id) {
      ASSERT_TRUE(r.ok()) << c.args.dump();
      EXPECT_EQ(*r, *c.id);
    } else {
      ASSERT_FALSE(r.ok()) << c.args.dump();
      EXPECT_EQ(r.error(), "id required");
    }
  }
}

TEST_F(LlmTest, NodeAddressesAreCheckedAndStoredTrimmed) {
  for (const char* bad : {"10.0.0.1/x", "host?a", "host#a", "user@host", "fe80::1%eth0", "a b", "host:8080",
                          "::1", "[::1]:11434", "[zz]", "h\tx", "h\xc3\xa9"})
    EXPECT_EQ(err("add_llm_node", {{"ipAddress", bad}}), std::string("invalid ipAddress: ") + bad);
  for (const json& missing : {json("   "), json(""), json(7), json(nullptr)})
    EXPECT_EQ(err("add_llm_node", {{"ipAddress", missing}}), "ipAddress required");
  EXPECT_EQ(err("add_llm_node", json::object()), "ipAddress required");
  EXPECT_EQ(count("SELECT count(*) FROM llm_servers"), 0);

  ok("add_llm_node", {{"ipAddress", "  10.0.0.1 "}});
  ok("add_llm_node", {{"ip_address", "[::1]"}});
  ok("add_llm_node", {{"ipAddress", "gpu-node.lan"}});
  EXPECT_EQ(err("add_llm_node", {{"ipAddress", "10.0.0.1"}}),
            "insert llm node failed: UNIQUE constraint failed: llm_servers.ip_address");
  auto g = db_->lock();
  auto rows = g->query_all("SELECT ip_address, model_name, status FROM llm_servers ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(*(*rows)[0].text(0), "10.0.0.1");
  EXPECT_EQ(*(*rows)[1].text(0), "[::1]");
  EXPECT_TRUE((*rows)[0].at(1).is_null());
  EXPECT_EQ(*(*rows)[2].text(2), "active");
}

TEST_F(LlmTest, ModelsAreSetAndNodesDeletedById) {
  const auto id = add_node("10.0.0.1");
  EXPECT_EQ(err("set_node_model", {{"id", id}}), "modelName required");
  EXPECT_EQ(err("set_node_model", {{"id", id}, {"modelName", " \n"}}), "modelName required");
  EXPECT_EQ(err("set_node_model", {{"modelName", "m"}}), "id required");
  EXPECT_EQ(ok("set_node_model", {{"id", id}, {"model_name", " llama3 "}}), json(nullptr));
  EXPECT_EQ(count("SELECT count(*) FROM llm_servers WHERE model_name = ' llama3 '"), 1);
  EXPECT_EQ(ok("set_node_model", {{"id", 999}, {"modelName", "x"}}), json(nullptr));
  EXPECT_EQ(ok("delete_llm_node", {{"id", 999}}), json(nullptr));
  EXPECT_EQ(ok("delete_llm_node", {{"nodeId", id}}), json(nullptr));
  EXPECT_EQ(count("SELECT count(*) FROM llm_servers"), 0);
}

TEST_F(LlmTest, ServerListProbesEveryNodeInIdOrder) {
  EXPECT_EQ(ok("get_llm_servers"), json::array());

  FakeOllamaNode loaded;
  loaded.serve(
      R"([{"name":"llama3:8b","size_vram":1073741824},"skip me",{"name":"phi3","size_vram":536870912},
                  {"name":"big","size_vram":1.5e9},{"size_vram":-4},{"name":7}])",
      "[]", "{}");
  FakeOllamaNode plain_404;
  plain_404.http().respond([](const test_support::FakeRequest&) {
    FakeReply r;
    r.status = 404;
    r.body = "404 page not found";
    r.content_type = "text/plain";
    return r;
  });
  FakeOllamaNode json_404;
  json_404.http().respond(
      [](const test_support::FakeRequest&) { return FakeReply::json(R"({"models":[]})", 404); });
  FakeOllamaNode json_500;
  json_500.http().respond(
      [](const test_support::FakeRequest&) { return FakeReply::json(R"({"error":"x"})", 500); });
  FakeOllamaNode no_models;
  no_models.http().respond(
      [](const test_support::FakeRequest&) { return FakeReply::json(R"({"models":{}})"); });
  FakeOllamaNode slow;
  slow.http().respond([](const test_support::FakeRequest&) {
    FakeReply r = FakeReply::json(R"({"models":[]})");
    r.delay = std::chrono::milliseconds(1000);
    return r;
  });
  const std::string closed = test_support::random_loopback_host();

  add_node(loaded.host(), "llama3:8b");
  for (const auto* n : {&plain_404, &json_404, &json_500, &no_models, &slow}) add_node(n->host());
  add_node(closed);

  const json list = ok("get_llm_servers");
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0], (json{{"id", 1},
                           {"ip_address", loaded.host()},
                           {"model_name", "llama3:8b"},
                           {"status", "active"},
                           {"vram_usage_gb", 1.5},
                           {"active_models", "llama3:8b, phi3, big"}}));
  const char* expected[] = {"active", "inactive", "inactive", "inactive", "active", "inactive", "inactive"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]["id"], i + 1);
    EXPECT_EQ(list[i]["status"], expected[i]) << list[i].dump();
    if (i > 0) {
      EXPECT_EQ(list[i]["vram_usage_gb"], 0.0);
      EXPECT_EQ(list[i]["active_models"], "");
      EXPECT_EQ(list[i]["model_name"], nullptr);
    }
  }
  const auto req = loaded.http().requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/ps");
  EXPECT_EQ(req.header("host"), loaded.host() + ":11434");
}

TEST_F(LlmTest, AvailableModelsComeFromTheTagsList) {
  FakeOllamaNode node;
  node.serve("[]", R"([{"name":"llama3"},{"model":"unnamed"},"x",{"name":"phi3:mini"}])", "{}");
  const auto id = add_node(node.host());
  EXPECT_EQ(ok("get_available_models", {{"id", id}}), (json{"llama3", "phi3:mini"}));
  EXPECT_EQ(node.http().requests().at(0).target, "/api/tags");

  FakeOllamaNode empty;
  empty.serve("[]", "[]", "{}");
  EXPECT_EQ(ok("get_available_models", {{"id", add_node(empty.host())}}), json::array());

  FakeOllamaNode text;
  text.http().respond([](const test_support::FakeRequest&) {
    FakeReply r;
    r.body = "not json";
    r.content_type = "text/plain";
    return r;
  });
  EXPECT_TRUE(
      err("get_available_models", {{"id", add_node(text.host())}}).starts_with("parse /api/tags failed: "));

  const std::string closed = test_support::random_loopback_host();
  const auto closed_id = add_node(closed);
  EXPECT_TRUE(err("get_available_models", {{"id", closed_id}})
                  .starts_with("failed to reach http://" + closed + ":11434/api/tags: "));
  EXPECT_EQ(err("get_available_models", {{"id", 99}}), "node 99 not found: Query returned no rows");
  EXPECT_EQ(err("get_available_models", {{"id", "1"}}), "id required");
}

TEST_F(LlmTest, NodeStatusConnectsToPort11434) {
  FakeOllamaNode node;
  const auto id = add_node(node.host());
  json up = ok("check_node_status", {{"id", id}});
  EXPECT_EQ(up["is_reachable"], true);
  EXPECT_EQ(up["ip_address"], node.host());
  EXPECT_EQ(up["id"], id);
  EXPECT_TRUE(up["latency_ms"].is_number_unsigned());

  const auto closed_id = add_node(test_support::random_loopback_host());
  json down = ok("check_node_status", {{"id", closed_id}});
  EXPECT_EQ(down["is_reachable"], false);
  EXPECT_EQ(down["latency_ms"], 0);

  EXPECT_EQ(err("check_node_status", {{"id", add_node("localhost")}}),
            "invalid address localhost:11434: invalid socket address syntax");
  EXPECT_EQ(err("check_node_status", {{"id", 42}}), "node 42 not found: Query returned no rows");
  EXPECT_EQ(err("check_node_status", {{"id", 1.0}}), "id required");
}

TEST_F(LlmTest, StoredAddressesOutsideTheRuleReachNothing) {
  // A row written past the command (an older store, a hand edit).
  FakeOllamaNode node;
  node.serve("[]", R"([{"name":"m"}])", "{}");
  sql("INSERT INTO llm_servers (ip_address) VALUES (?1)", {node.host() + ":11434/api/tags#"});
  const json list = ok("get_llm_servers");
  EXPECT_EQ(list[0]["status"], "inactive");
  EXPECT_EQ(
      err("get_available_models", {{"id", 1}}),
      "failed to reach http://" + node.host() + ":11434/api/tags#:11434/api/tags: invalid node address");
  EXPECT_EQ(node.http().request_count(), 0u);

  // A row that does not read ends the listing with no partial list.
  sql("INSERT INTO llm_servers (ip_address) VALUES (X'00')");
  EXPECT_TRUE(err("get_llm_servers", json::object()).starts_with("collect llm servers failed: "));
}

}  // namespace
}  // namespace tarnwell::server::testing

namespace tarnwell::server::testing {
namespace {

// Over HTTP only snake_case keys arrive; called directly, a handler sees
// both spellings, and the first it looks up decides.
TEST_F(LlmTest, CamelCaseKeyIsLookedUpFirst) {
  using nlohmann::json;
  EXPECT_EQ(handlers::add_llm_node(*state_, {{"ipAddress", "   "}, {"ip_address", "10.0.0.9"}}).error(),
            "ipAddress required");
  ASSERT_TRUE(handlers::add_llm_node(*state_, {{"ipAddress", "10.0.0.9"}, {"ip_address", 5}}).ok());
  EXPECT_EQ(handlers::set_node_model(*state_, {{"id", 1}, {"modelName", 3}, {"model_name", "m"}}).error(),
            "modelName required");
  EXPECT_EQ(
      handlers::add_prompt(*state_, {{"promptName", "n"}, {"promptText", ""}, {"prompt_text", "t"}}).error(),
      "promptText required");
  EXPECT_EQ(handlers::add_prompt(*state_, {{"prompt_name", "n"}, {"promptName", " "}, {"prompt_text", "t"}})
                .error(),
            "promptName required");
}

// Nodes are probed side by side: each fake answers only once every node's
// probe has arrived, which one-after-another probing (each bounded by the
// short probe wait) never lets happen.
TEST_F(LlmTest, ServerListProbesTheNodesSideBySide) {
  constexpr int kNodes = 4;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<std::unique_ptr<FakeOllamaNode>> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(std::make_unique<FakeOllamaNode>());
    nodes.back()->http().respond([&](const test_support::FakeRequest&) {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // Longer than the probe's own bound: a node that waits this long is
      // already reported inactive.
      cv.wait_for(lock, std::chrono::seconds(2), [&] { return arrived >= kNodes; });
      return FakeReply::json(R"({"models":[{"name":"m","size_vram":0}]})");
    });
    add_node(nodes.back()->host());
  }
  const json list = ok("get_llm_servers");
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kNodes));
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_EQ(list[i]["ip_address"], nodes[i]->host()) << i;
    EXPECT_EQ(list[i]["status"], "active") << list[i].dump();
    EXPECT_EQ(list[i]["active_models"], "m") << i;
  }
}

}  // namespace
}  // namespace tarnwell::server::testing
