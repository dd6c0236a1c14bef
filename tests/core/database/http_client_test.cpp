#include "database/http_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/http_fake.hpp"
#include "support/loopback.hpp"
#include "util/env.hpp"

namespace tarnwell::database {
namespace {

using test_support::DroppingListener;
using test_support::FakeReply;
using test_support::HttpFake;

std::shared_ptr<HttpClient> client(std::uint64_t timeout = 10) {
  auto c = create_http_client(timeout);
  EXPECT_TRUE(c.ok());
  return *c;
}

TEST(HttpClient, TimeoutsFollowTheGivenSeconds) {
  struct Case {
    std::uint64_t given, connect, whole;
  };
  for (auto c : {Case{0, 1, 5}, Case{3, 3, 5}, Case{10, 10, 10}, Case{45, 30, 45}}) {
    auto s = http_client_settings(c.given);
    EXPECT_EQ(s.connect_timeout.count(), static_cast<long>(c.connect)) << c.given;
    EXPECT_EQ(s.request_timeout.count(), static_cast<long>(c.whole)) << c.given;
  }
  auto huge = http_client_settings(UINT64_MAX);
  EXPECT_EQ(huge.connect_timeout.count(), 30);
  EXPECT_GT(huge.request_timeout.count(), 0);
}

TEST(HttpClient, StatusTextHasTheReasonPhrase) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(401), "401 Unauthorized");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST(HttpClient, SendsMethodHeadersAndBodyAsGiven) {
  HttpFake fake;
  fake.enqueue(FakeReply::json(R"({"ok":true})", 201));
  auto c = client();
  HttpRequest req{"POST",
                  fake.base_url() + "/a/../b/%2E%2E/x?y=1",
                  {{"X-Key", "v\tw"}, {"Empty", ""}},
                  std::string("{\"k\":\"\xc3\xa9\"}")};
  auto r = c->send(req);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->content_type, "application/json");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/a/../b/%2E%2E/x");
  EXPECT_EQ(seen[0].query, "y=1");
  EXPECT_EQ(seen[0].header("x-key"), "v\tw");
  EXPECT_EQ(seen[0].header("user-agent"), "tarnwell/0.1.0");
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
  EXPECT_EQ(seen[0].body, "{\"k\":\"\xc3\xa9\"}");
}

TEST(HttpClient, FollowsNoRedirect) {
  HttpFake elsewhere;
  HttpFake fake;
  FakeReply moved = FakeReply::json("moved", 302);
  moved.headers = {{"Location", elsewhere.base_url() + "/stolen"}};
  fake.enqueue(moved);
  auto c = client();
  auto r = c->send({"GET", fake.base_url() + "/x", {{"Authorization", "Basic c2VjcmV0"}}, std::nullopt});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(HttpClient, RefusesHeaderValuesWithControlCharacters) {
  HttpFake fake;
  auto c = client();
  for (std::string bad :
       std::vector<std::string>{"a\r\nInjected: 1", "a\nb", "a\rb", std::string("a\0b", 3), "a\x7f"}) {
    auto r = c->send({"GET", fake.base_url() + "/", {{"api-key", "sekrit" + bad}}, std::nullopt});
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().after_status);
    EXPECT_EQ(r.error().message.find("sekrit"), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(HttpClient, TransportFailuresSayWhereTheyHappened) {
  auto c = client(1);
  auto refused = c->send({"GET",
                          "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + "/",
                          {},
                          std::nullopt});
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().after_status);
  EXPECT_NE(refused.error().message.find("refused"), std::string::npos) << refused.error().message;

  DroppingListener dropper;
  auto dropped =
      c->send({"GET", "http://127.0.0.1:" + std::to_string(dropper.port()) + "/", {}, std::nullopt});
  ASSERT_FALSE(dropped.ok());
  EXPECT_FALSE(dropped.error().after_status);

  HttpFake fake;
  FakeReply cut = FakeReply::json(std::string(100, 'x'));
  cut.drop_body = true;
  fake.enqueue(cut);
  auto partial = c->send({"GET", fake.base_url() + "/", {}, std::nullopt});
  ASSERT_FALSE(partial.ok());
  EXPECT_TRUE(partial.error().after_status);
  EXPECT_EQ(partial.error().status, 200);

  auto bad_url = c->send({"GET", "http://127.0.0.1:1:2/", {}, std::nullopt});
  ASSERT_FALSE(bad_url.ok());
  EXPECT_FALSE(bad_url.error().message.empty());
}

TEST(HttpClient, StallPastTheRequestTimeoutEnds) {
  HttpFake fake;
  FakeReply slow = FakeReply::json("{}");
  slow.delay = std::chrono::milliseconds(6000);
  fake.enqueue(slow);
  auto c = client(0);  // 5 s for the whole request
  auto r = c->send({"GET", fake.base_url() + "/", {}, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
}

TEST(HttpClient, BodyTextFollowsTheCharset) {
  HttpResponse latin{200, "application/json; charset=ISO-8859-1", "\"caf\xe9\""};
  EXPECT_EQ(http_body_text(latin), "\"caf\xc3\xa9\"");
  HttpResponse quoted{200, "text/plain; charset=\"latin1\"", "\xe9"};
  EXPECT_EQ(http_body_text(quoted), "\xc3\xa9");
  HttpResponse utf8{200, "application/json", "ok \xff"};
  EXPECT_EQ(http_body_text(utf8), "ok \xef\xbf\xbd");
  HttpResponse unknown{200, "text/plain; charset=no-such-set", "abc"};
  EXPECT_EQ(http_body_text(unknown), "abc");
}

TEST(HttpClient, ConcurrentRequestsShareOneClient) {
  HttpFake fake;
  fake.respond([](const auto& req) { return FakeReply::json("\"" + req.path + "\""); });
  auto c = client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = c->send({"GET", fake.base_url() + path, {}, std::nullopt});
        if (r && r->body == "\"" + path + "\"") ++ok;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
}

TEST(HttpClient, WebApiAnswersAreCappedBySetting) {
  struct Setting {
    std::optional<std::string> value;
    std::size_t cap;
  };
  for (const auto& c :
       {Setting{std::nullopt, kDefaultHttpAnswerMaxBytes}, Setting{"1000", 1000},
        Setting{"0", kDefaultHttpAnswerMaxBytes}, Setting{"12x", kDefaultHttpAnswerMaxBytes}}) {
    util::MapEnv env;
    if (c.value) env.set(kHttpAnswerMaxBytesVariable, *c.value);
    util::ScopedEnvSource scoped(env);
    EXPECT_EQ(http_answer_max_bytes(), c.cap) << c.value.value_or("(unset)");
  }

  util::MapEnv env{{kHttpAnswerMaxBytesVariable, "1000"}};
  util::ScopedEnvSource scoped(env);
  HttpFake fake;
  auto c = client();
  struct Case {
    std::size_t body;
    bool ok;
  };
  // Well past the cap too: the transfer ends at the cap, the answer is never
  // handed back cut short.
  for (auto k : {Case{1000, true}, Case{1001, false}, Case{8 * 1024 * 1024, false}}) {
    fake.enqueue(FakeReply::json(std::string(k.body, 'a')));
    HttpRequest r;
    r.url = fake.base_url() + "/big";
    auto res = c->send(r);
    ASSERT_EQ(res.ok(), k.ok) << k.body;
    if (k.ok) {
      EXPECT_EQ(res->body.size(), k.body);
      continue;
    }
    EXPECT_TRUE(res.error().after_status);
    EXPECT_EQ(res.error().message, "response body exceeds 1000 bytes");
  }
  // A chunked answer has no length to refuse up front.
  FakeReply chunked = FakeReply::json(std::string(4 * 1024 * 1024, 'b'));
  chunked.chunked = true;
  fake.enqueue(chunked);
  HttpRequest r;
  r.url = fake.base_url() + "/chunked";
  auto res = c->send(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message, "response body exceeds 1000 bytes");
}

TEST(HttpClient, LoopbackExceptionLooksAtTheParsedHost) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (auto c :
       {Case{"https://oauth2.googleapis.com/token", true}, Case{"HTTPS://example.test/x", true},
        Case{"http://127.0.0.1:8084/token", true}, Case{"http://127.1.2.3/token", true},
        Case{"http://localhost:8084/token", true}, Case{"http://LOCALHOST/token", true},
        Case{"http://[::1]:8084/token", true}, Case{"http://[::ffff:127.0.0.1]/t", true},
        Case{"http://127.evil.test:8084/token", false}, Case{"http://127.0.0.1@evil.test:8084/token", false},
        Case{"http://localhost.evil.test/token", false}, Case{"http://[::2]/token", false},
        Case{"http://oauth.example/token", false}, Case{"ftp://127.0.0.1/token", false},
        Case{"127.0.0.1/token", false}, Case{"", false}})
    EXPECT_EQ(https_or_loopback_http(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace tarnwell::database
