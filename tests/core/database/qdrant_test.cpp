#include "database/qdrant.hpp"

#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "support/web_fakes.hpp"
#include "util/env.hpp"
#include "web_fixture.hpp"

namespace tarnwell::database {
namespace {

using test_support::FakeReply;
using test_support::HttpFake;
using namespace testing;

const std::string kApiKey = "qd-key-91c4e7aa";

ConnectionConfig qdrant_config(std::string host, std::uint16_t port,
                               std::optional<std::string> key = std::nullopt, bool use_ssl = false) {
  ConnectionConfig c;
  c.host = std::move(host);
  c.port = port;
  c.db_source = DbType::Qdrant;
  c.api_key = std::move(key);
  c.use_ssl = use_ssl;
  c.connect_timeout = 2;
  return c;
}

std::string points_answer(const std::string& points) {
  return R"({"result":{"points":)" + points + R"(,"next_page_offset":null},"status":"ok","time":0.1})";
}

TEST(QdrantConnect, BaseUrlFollowsSchemePrefixAndUseSsl) {
  struct Case {
    std::string host;
    bool use_ssl;
    std::string base;
  };
  for (const auto& c : std::vector<Case>{{"qd", false, "http://qd:6333"},
                                         {"qd", true, "https://qd:6333"},
                                         {"https://qd", false, "https://qd:6333"},
                                         {"http://qd", true, "http://qd:6333"},
                                         {"http://qd/", false, "http://qd/:6333"},
                                         {"HTTP://qd", false, "http://HTTP://qd:6333"}}) {
    QdrantConnector q;
    ASSERT_TRUE(q.connect(qdrant_config(c.host, 6333, std::nullopt, c.use_ssl)));
    EXPECT_EQ(q.base_url(), c.base) << c.host;
  }
}

TEST(QdrantConnect, ApiKeyOverPlainHttpNeedsTheVariable) {
  const std::string refusal =
      "Configuration error: Refusing to send Qdrant API key over plain HTTP. Either enable SSL "
      "(use_ssl=true) or "
      "set TARNWELL_QDRANT_ALLOW_INSECURE=1 for local testing.";
  struct Case {
    std::optional<std::string> value;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, false},
                                         {"1", true},
                                         {"TRUE", true},
                                         {"true", true},
                                         {"yes", false},
                                         {"01", false},
                                         {"0", false},
                                         {" 1", false},
                                         {"true ", false}}) {
    util::MapEnv env;
    if (c.value) env.set(kQdrantInsecureVariable, *c.value);
    util::ScopedEnvSource scoped(env);
    observability::LogCapture logs;
    QdrantConnector q;
    auto st = q.connect(qdrant_config("127.0.0.1", 6333, kApiKey));
    EXPECT_EQ(st.ok(), c.allowed) << c.value.value_or("(unset)");
    if (!c.allowed) {
      EXPECT_EQ(error_text(st), refusal);
    }
    EXPECT_EQ(q.is_connected(), c.allowed);
    int warnings = 0;
    for (const auto& l : logs.lines())
      if (l.find("WARN tarnwell_core::database::qdrant: Qdrant API key being sent over plain HTTP") !=
          std::string::npos)
        ++warnings;
    EXPECT_EQ(warnings, c.allowed ? 1 : 0);
    expect_hidden(logs, kApiKey);
  }
  // No check with TLS, without a key or with an empty one.
  util::MapEnv empty;
  util::ScopedEnvSource scoped(empty);
  QdrantConnector q;
  EXPECT_TRUE(q.connect(qdrant_config("https://qd", 1, kApiKey)));
  EXPECT_TRUE(q.connect(qdrant_config("qd", 1, kApiKey, true)));
  EXPECT_TRUE(q.connect(qdrant_config("qd", 1, std::string())));
  // A refused connect keeps the earlier state.
  EXPECT_FALSE(q.connect(qdrant_config("http://other", 1, kApiKey, true)));
  EXPECT_EQ(q.base_url(), "http://qd:1");
}

struct QdrantTest : ::testing::Test {
  HttpFake fake;
  util::MapEnv env{{"TARNWELL_QDRANT_ALLOW_INSECURE", "1"}};
  util::ScopedEnvSource scoped{env};
  std::unique_ptr<DatabaseConnector> conn = no_wait(std::make_unique<QdrantConnector>());
  void SetUp() override { ASSERT_TRUE(conn->connect(qdrant_config("127.0.0.1", fake.port(), kApiKey))); }
};

TEST_F(QdrantTest, ScrollRequestsAndOffsets) {
  std::string many = "[";
  for (int i = 1; i <= 30; ++i) many += std::string(i > 1 ? "," : "") + R"({"id":)" + std::to_string(i) + "}";
  many += "]";
  fake.respond([&](const auto&) { return FakeReply::json(points_answer(many)); });
  auto rows = conn->fetch_rows("default", "people", std::nullopt, 10, 20);
  ASSERT_TRUE(rows) << error_text(rows);
  ASSERT_EQ(rows->size(), 10u);
  EXPECT_EQ((*rows)[0]["id"], 21);
  EXPECT_EQ((*rows)[9]["id"], 30);
  auto r = fake.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/collections/people/points/scroll");
  EXPECT_EQ(r.body, R"({"limit":30,"offset":null,"with_payload":true,"with_vector":false})");
  EXPECT_EQ(r.header("api-key"), kApiKey);
  EXPECT_EQ(r.header("content-type"), "application/json");

  EXPECT_EQ(conn->fetch_rows("default", "people", std::nullopt, 0, 5)->size(), 0u);
  EXPECT_EQ(conn->fetch_rows("default", "people", std::nullopt, std::nullopt, 150)->size(), 0u);
  EXPECT_EQ(fake.requests().back().body,
            R"({"limit":100,"offset":null,"with_payload":true,"with_vector":false})");
  EXPECT_EQ(conn->fetch_rows("default", "people", std::nullopt, 7, std::nullopt)->size(), 30u);
  EXPECT_EQ(fake.requests().back().body,
            R"({"limit":7,"offset":null,"with_payload":true,"with_vector":false})");
  EXPECT_TRUE(conn->fetch_rows("default", "people", std::nullopt, UINT64_MAX, 2));
  EXPECT_EQ(fake.requests().back().body,
            R"({"limit":18446744073709551615,"offset":null,"with_payload":true,"with_vector":false})");
  EXPECT_TRUE(conn->sample_latest_row("default", "people", std::string("ignored")));
  EXPECT_EQ(fake.requests().back().body,
            R"({"limit":1,"offset":null,"with_payload":true,"with_vector":false})");
}

// Answers scrolls as Qdrant does: at most `page` points from the given
// offset (a point id), and the id to go on from while points remain.
void serve_pages(HttpFake& fake, int total, int page, bool text_ids = false) {
  fake.respond([=](const test_support::FakeRequest& r) {
    auto body = nlohmann::json::parse(r.body);
    auto id_of = [&](int n) {
      return text_ids ? nlohmann::json("p" + std::to_string(n)) : nlohmann::json(n);
    };
    int from = 1;
    if (!body["offset"].is_null())
      from = text_ids ? std::stoi(body["offset"].get<std::string>().substr(1)) : body["offset"].get<int>();
    const int want = static_cast<int>(std::min<std::uint64_t>(body["limit"].get<std::uint64_t>(), page));
    nlohmann::json points = nlohmann::json::array();
    int n = from;
    for (; n <= total && n < from + want; ++n)
      points.push_back(
          {{"id", id_of(n)}, {"payload", {{"email", "p" + std::to_string(n) + "@example.com"}}}});
    nlohmann::json result = {{"points", points}, {"next_page_offset", n <= total ? id_of(n) : nullptr}};
    return FakeReply::json(nlohmann::json{{"result", result}, {"status", "ok"}}.dump());
  });
}

TEST_F(QdrantTest, ReadsFollowThePageOffsetUntilTheRowsAreRead) {
  struct Case {
    int total, page;
    std::optional<std::uint64_t> limit, offset;
    bool text_ids;
    std::size_t rows, requests;
  };
  for (const auto& c : std::vector<Case>{{250, 100, 10000, std::nullopt, false, 250, 3},
                                         {250, 100, 150, std::nullopt, false, 150, 2},
                                         {250, 100, 10, 195, false, 10, 3},
                                         {250, 64, 10000, std::nullopt, true, 250, 4},
                                         {40, 100, 10000, std::nullopt, false, 40, 1}}) {
    serve_pages(fake, c.total, c.page, c.text_ids);
    fake.clear_requests();
    auto rows = conn->fetch_rows("default", "people", std::nullopt, c.limit, c.offset);
    ASSERT_TRUE(rows) << error_text(rows);
    ASSERT_EQ(rows->size(), c.rows) << c.total << "/" << c.page;
    const int first = static_cast<int>(c.offset.value_or(0)) + 1;
    EXPECT_EQ((*rows)[0]["email"], "p" + std::to_string(first) + "@example.com");
    EXPECT_EQ(rows->back()["email"],
              "p" + std::to_string(first + static_cast<int>(c.rows) - 1) + "@example.com");
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), c.requests);
    // Each later page asks only for what is still missing, from where the
    // page before ended.
    auto second = reqs.size() > 1 ? nlohmann::json::parse(reqs[1].body) : nlohmann::json();
    if (c.page == 100 && reqs.size() > 1) {
      EXPECT_EQ(second["offset"], 101);
      EXPECT_EQ(second["limit"], c.limit.value_or(100) + c.offset.value_or(0) - 100);
    }
    if (c.text_ids) {
      EXPECT_EQ(second["offset"], "p65");
    }
  }
}

TEST_F(QdrantTest, AnOffsetThatDoesNotMoveOnFailsTheRead) {
  for (const std::string& answer :
       {std::string(R"({"result":{"points":[],"next_page_offset":7},"status":"ok"})"),
        std::string(R"({"result":{"points":[{"id":7}],"next_page_offset":7},"status":"ok"})")}) {
    fake.respond([&](const auto& r) {
      // The first page ends at 7; asked again from 7 the service says 7.
      if (nlohmann::json::parse(r.body)["offset"].is_null())
        return FakeReply::json(R"({"result":{"points":[{"id":1}],"next_page_offset":7},"status":"ok"})");
      return FakeReply::json(answer);
    });
    auto rows = conn->fetch_rows("default", "people", std::nullopt, 100, std::nullopt);
    EXPECT_EQ(error_text(rows),
              "Query failed: Scroll failed: Qdrant answered a page offset that does not move on; the rest of "
              "the collection cannot be read")
        << answer;
  }
}

TEST_F(QdrantTest, AnAnswerPastTheCapFailsTheRead) {
  env.set(kHttpAnswerMaxBytesVariable, "4096");
  ASSERT_TRUE(conn->connect(qdrant_config("127.0.0.1", fake.port(), kApiKey)));
  std::string many = "[";
  for (int i = 1; i <= 400; ++i)
    many += std::string(i > 1 ? "," : "") + R"({"id":)" + std::to_string(i) + "}";
  many += "]";
  fake.respond([&](const auto&) { return FakeReply::json(points_answer(many)); });
  auto rows = conn->fetch_rows("default", "people", std::nullopt, 10000, std::nullopt);
  EXPECT_EQ(error_text(rows),
            "Serialization error: Failed to read response: response body exceeds 4096 bytes");
  env.unset(kHttpAnswerMaxBytesVariable);
}

TEST_F(QdrantTest, CollectionNamesStayOneSegment) {
  fake.respond([](const auto&) { return FakeReply::json(points_answer("[]")); });
  for (auto [name, path] :
       std::vector<std::pair<std::string, std::string>>{{"a/b", "/collections/a%2Fb/points/scroll"},
                                                        {"x?y#z", "/collections/x%3Fy%23z/points/scroll"},
                                                        {"..", "/collections/%2E%2E/points/scroll"},
                                                        {".", "/collections/%2E/points/scroll"},
                                                        {"a..b", "/collections/a..b/points/scroll"}}) {
    ASSERT_TRUE(conn->fetch_rows("default", name, std::nullopt, 1, std::nullopt));
    EXPECT_EQ(fake.requests().back().target, path);
  }
}

TEST_F(QdrantTest, RowsAndColumnsFromPoints) {
  fake.respond([](const auto&) {
    return FakeReply::json(points_answer(
        R"([{"id":"7f1c","payload":{"email":"a@b.c","note":null,"id":"payload-id"},"vector":[0.1,0.2]},)"
        R"({"id":18446744073709551615,"payload":{"note":"text","n":3,"tags":["x"],"o":{}},"vector":{"v":[1]}},)"
        R"({"id":-4,"score":0.5}])"));
  });
  auto rows = conn->fetch_rows("default", "c", std::nullopt, 10, std::nullopt);
  ASSERT_TRUE(rows) << error_text(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(nlohmann::json((*rows)[0]).dump(), R"({"email":"a@b.c","id":"payload-id","note":null})");
  EXPECT_EQ((*rows)[1]["id"], 18446744073709551615ull);
  EXPECT_EQ(nlohmann::json((*rows)[2]).dump(), R"({"id":-4})");
  auto cols = conn->get_columns("default", "c");
  ASSERT_TRUE(cols) << error_text(cols);
  std::vector<std::string> seen;
  for (const auto& c : *cols) seen.push_back(c.name + ":" + c.data_type + (c.is_primary_key ? ":pk" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"id:string:pk", "email:string", "note:null", "n:number",
                                            "o:object", "tags:array"}));
  EXPECT_EQ(fake.requests().back().body,
            R"({"limit":10,"offset":null,"with_payload":true,"with_vector":false})");
}

TEST_F(QdrantTest, CollectionListingAndCounts) {
  fake.respond([](const test_support::FakeRequest& r) {
    if (r.path == "/collections")
      return FakeReply::json(R"({"result":{"collections":[{"name":"a"},{"name":"b"},{"name":"c"}]}})");
    if (r.path == "/collections/a")
      return FakeReply::json(R"({"result":{"points_count":12,"status":"green"}})");
    if (r.path == "/collections/b") return FakeReply::json(R"({"status":{"error":"gone"}})", 404);
    return FakeReply::json(R"({"result":{"vectors_count":3}})");
  });
  observability::LogCapture logs;
  auto tables = conn->list_tables("ignored");
  ASSERT_TRUE(tables) << error_text(tables);
  ASSERT_EQ(tables->size(), 3u);
  EXPECT_EQ((*tables)[0].row_count, 12);
  EXPECT_EQ((*tables)[1].row_count, std::nullopt);
  EXPECT_EQ((*tables)[2].row_count, std::nullopt);
  EXPECT_EQ((*tables)[0].schema, std::nullopt);
  EXPECT_TRUE(logs.contains("WARN tarnwell_core::database::qdrant"));
  EXPECT_EQ(*conn->get_row_count("default", "a"), 12);
  EXPECT_EQ(*conn->get_row_count("default", "c"), 0);
  EXPECT_EQ(error_text(conn->get_row_count("default", "b")),
            R"(Query failed: Failed to get collection info: 404 Not Found - {"status":{"error":"gone"}})");
  EXPECT_EQ(*conn->list_databases(), std::vector<std::string>{"default"});
  EXPECT_EQ(error_text(conn->execute_query("SELECT 1")),
            "Query failed: Qdrant does not support SQL queries. Use scroll_points or search API.");

  for (const char* empty : {R"({"result":null})", R"({"result":{}})", R"({"status":"ok"})"}) {
    fake.respond([empty](const auto&) { return FakeReply::json(empty); });
    auto none = conn->list_tables("default");
    ASSERT_TRUE(none) << error_text(none);
    EXPECT_TRUE(none->empty());
  }
  fake.respond([](const auto&) { return FakeReply::json(R"({"result":null})"); });
  EXPECT_EQ(error_text(conn->get_row_count("default", "a")), "Query failed: No collection info returned");
}

TEST_F(QdrantTest, BadAnswersGiveTheirTextsAndRetryAsClassified) {
  const std::string parse = "Serialization error: Failed to parse response: ";
  struct Case {
    FakeReply reply;
    std::string text;
    std::size_t requests;
  };
  std::vector<Case> cases = {
      {FakeReply::json("no", 401), "Query failed: Scroll failed: 401 Unauthorized - no", 1},
      {FakeReply::json("busy", 503), "Query failed: Scroll failed: 503 Service Unavailable - busy", 4},
      {FakeReply::json("?", 599), "Query failed: Scroll failed: 599 <unknown status code> - ?", 1},
      {FakeReply::json(""), parse + "EOF while parsing a value at line 1 column 0", 1},
      {FakeReply::json(points_answer("[]") + "x"), parse + "trailing characters at line 1 column 74", 1},
      {FakeReply::json(R"({"result":{"points":[{"id":1.5}]}})"),
       parse + "data did not match any variant of untagged enum PointId at line 1 column 30", 1},
      {FakeReply::json(R"({"result":{"points":[{"id":1,"vector":"v"}]}})"),
       parse + "data did not match any variant of untagged enum VectorValue at line 1 column 41", 1},
      {FakeReply::json(R"({"result":{"points":[{"payload":{}}]}})"),
       parse + "missing field `id` at line 1 column 35", 1},
      {FakeReply::json(R"({"result":{"points":null}})"),
       parse + "invalid type: null, expected a sequence at line 1 column 24", 1},
      {FakeReply::json(R"({"result":{"points":[{"id":1,"payload":null}]}})"),
       parse + "invalid type: null, expected a map at line 1 column 43", 1},
      {FakeReply::json(R"({"result":{"points":[]},"result":{}})"),
       parse + "duplicate field `result` at line 1 column 32", 1},
  };
  for (auto& c : cases) {
    fake.clear_requests();
    fake.respond([r = c.reply](const auto&) { return r; });
    EXPECT_EQ(error_text(conn->fetch_rows("default", "c", std::nullopt, 1, std::nullopt)), c.text);
    EXPECT_EQ(fake.request_count(), c.requests) << c.text;
  }
  fake.respond([](const auto&) { return FakeReply::json(R"({"result":{"collections":[{"nam":"a"}]}})"); });
  EXPECT_EQ(error_text(conn->list_tables("default")), parse + "missing field `name` at line 1 column 37");
  fake.respond([](const auto&) { return FakeReply::json(R"({"result":{"optimizer_status":{"ok":1}}})"); });
  EXPECT_TRUE(error_text(conn->get_row_count("default", "a")).starts_with(parse + "invalid type: map"));
}

TEST_F(QdrantTest, ConnectionTestAndTransportFailures) {
  fake.enqueue(FakeReply::json("{}", 401));
  auto t = conn->test_connection();
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->success);
  EXPECT_EQ(t->message, "Connection failed: 401 Unauthorized");
  fake.respond([](const auto&) { return FakeReply::json(R"({"title":"qdrant"})"); });
  t = conn->test_connection();
  EXPECT_TRUE(t->success);
  EXPECT_EQ(t->message, "Qdrant connection successful");
  EXPECT_EQ(t->server_version, "Qdrant");
  EXPECT_EQ(fake.requests().back().target, "/");

  fake.clear_requests();
  ASSERT_TRUE(conn->connect(qdrant_config("127.0.0.1", fake.port(), kApiKey + "\r\nX-Evil: 1")));
  auto rows = conn->fetch_rows("default", "c", std::nullopt, 1, std::nullopt);
  EXPECT_TRUE(error_text(rows).starts_with("Query failed: Request failed: ")) << error_text(rows);
  expect_hidden(error_text(rows), kApiKey);
  ASSERT_TRUE(conn->connect(qdrant_config("127.0.0.1:9", fake.port(), kApiKey)));
  EXPECT_TRUE(error_text(conn->list_tables("default")).starts_with("Query failed: Request failed: "));
  EXPECT_EQ(fake.request_count(), 0u);

  ASSERT_TRUE(conn->connect(qdrant_config("127.0.0.1", test_support::unused_loopback_port(), kApiKey)));
  t = conn->test_connection();
  EXPECT_FALSE(t->success);
  EXPECT_TRUE(t->message.starts_with("Query failed: Request failed: ")) << t->message;
  EXPECT_NE(t->message.find("Connection refused"), std::string::npos) << t->message;

  ASSERT_TRUE(conn->disconnect());
  EXPECT_EQ(conn->test_connection()->message, "Not connected");
  EXPECT_EQ(error_text(conn->list_tables("default")), "Connection failed: Not configured");
  EXPECT_EQ(*conn->list_databases(), std::vector<std::string>{"default"});
}

}  // namespace
}  // namespace tarnwell::database
