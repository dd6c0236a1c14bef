// The backend client against a recording fake on loopback.
#include "backend_client/backend_client.hpp"

#include <gtest/gtest.h>

#include "support/http_fake.hpp"
#include "util/env.hpp"

namespace tarnwell::backend_client {
namespace {
using test_support::FakeReply;
using test_support::HttpFake;
using namespace std::chrono_literals;

database::HttpResponse answer(long status, std::string body, std::string content_type = "") {
  database::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

std::string utf16le(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xff);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

TEST(ReadBackendError, StatusBodyAndCharsets) {
  struct Case {
    database::HttpResponse response;
    std::string expected;
  };
  const Case cases[] = {
      {answer(500, R"({"error":{"message":"smtp down"}})", "application/json"),
       "500 Internal Server Error: smtp down"},
      {answer(502, ""), "502 Bad Gateway"},
      {answer(403, "go away", "text/plain"), "403 Forbidden: go away"},
      {answer(400, R"({"error":"bad"})"), R"(400 Bad Request: {"error":"bad"})"},
      {answer(400, R"({"message":"top"})"), R"(400 Bad Request: {"message":"top"})"},
      {answer(400, R"({"error":{"message":7}})"), R"(400 Bad Request: {"error":{"message":7}})"},
      {answer(401, "{\"error\":{\"message\":\"cut"), "401 Unauthorized: {\"error\":{\"message\":\"cut"},
      {answer(599, "x"), "599 <unknown status code>: x"},
      {answer(500, "caf\xe9", "text/plain; charset=ISO-8859-1"), "500 Internal Server Error: caf\u00e9"},
      {answer(500, "caf\xe9", "text/plain; charset=\"iso-8859-1\""), "500 Internal Server Error: caf\u00e9"},
      {answer(500,
              "a\xff"
              "b",
              "text/plain"),
       "500 Internal Server Error: a\uFFFDb"},
      {answer(500, "caf\xc3\xa9", "text/plain; charset=x-no-such"), "500 Internal Server Error: caf\u00e9"},
      // A byte-order mark outranks the Content-Type.
      {answer(500, "\xFF\xFE" + utf16le(u"{\"error\":{\"message\":\"\u00e9t\u00e9\"}}"),
              "application/json; charset=iso-8859-1"),
       "500 Internal Server Error: \u00e9t\u00e9"},
      {answer(500, "\xFE\xFF" + std::string("\0h\0i\0", 5), "text/plain"),
       "500 Internal Server Error: hi\uFFFD"},
      {answer(500, "\xEF\xBB\xBFok", "text/plain; charset=utf-16le"), "500 Internal Server Error: ok"},
      {answer(500, "a\x82", "text/plain; charset=shift_jis"), "500 Internal Server Error: a\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_backend_error(c.response), c.expected) << c.response.body;
}

class BackendClientTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("TARNWELL_BACKEND_URL", fake_.base_url()); }
  void TearDown() override { set_backend_time_limit_for_tests(std::nullopt); }
  HttpFake fake_;
  util::MapEnv env_;
  util::ScopedEnvSource scoped_{env_};
};

TEST_F(BackendClientTest, SendsTheReportAsTheServiceExpects) {
  fake_.enqueue(FakeReply::json(R"({"message":"queued","id":3})"));
  auto r = send_report("acc-1", "s-1", "<p>\u00e9</p>");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, "queued");
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/reports/email");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer acc-1");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("user-agent"), "tarnwell/0.1.0");
  EXPECT_EQ(reqs[0].body, "{\"session_id\":\"s-1\",\"html_report\":\"<p>\u00e9</p>\"}");

  // The path is appended unchanged.
  env_.set("TARNWELL_BACKEND_URL", fake_.base_url() + "/v1/");
  fake_.enqueue(FakeReply::json(R"({"message":""})"));
  ASSERT_TRUE(send_report("a", "", "").ok());
  EXPECT_EQ(fake_.requests().back().target, "/v1//reports/email");
  EXPECT_EQ(fake_.requests().back().body, R"({"session_id":"","html_report":""})");
}

TEST_F(BackendClientTest, AnswersBecomeFailureTexts) {
  struct Case {
    FakeReply reply;
    std::string text;
    bool unauthorized;
  };
  FakeReply cut = FakeReply::json(R"({"message":"queued"})");
  cut.drop_body = true;
  FakeReply cut_error = FakeReply::json("{}", 503);
  cut_error.drop_body = true;
  FakeReply text_403 = FakeReply::json("not yours", 403);
  text_403.content_type = "text/plain";
  const Case cases[] = {
      {FakeReply::json(R"({"msg":"queued"})"),
       "send-report response parse failed: missing field `message` at line 1 column 16", false},
      {FakeReply::json("queued"), "send-report response parse failed: ", false},
      {FakeReply::json(R"({"message":5})"), "send-report response parse failed: invalid type", false},
      {FakeReply::json("", 401), "401 Unauthorized", true},
      {FakeReply::json(R"({"error":{"message":"token 401 expired"}})", 500),
       "500 Internal Server Error: token 401 expired", false},
      {FakeReply::json(R"({"error":{"message":"smtp down"}})", 500), "500 Internal Server Error: smtp down",
       false},
      {FakeReply::json("", 502), "502 Bad Gateway", false},
      {text_403, "403 Forbidden: not yours", false},
      {cut, "send-report response parse failed: ", false},
      {cut_error, "503 Service Unavailable", false},
  };
  for (const auto& c : cases) {
    fake_.enqueue(c.reply);
    auto r = send_report("acc-1", "s", "r");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().text.starts_with(c.text)) << r.error().text;
    EXPECT_EQ(r.error().unauthorized, c.unauthorized) << c.text;
    EXPECT_EQ(r.error().text.find("acc-1"), std::string::npos);
  }
}

TEST_F(BackendClientTest, AnswersPastSixteenMebibytesFail) {
  const std::size_t cap = kMaxBackendAnswerBytes;
  const std::string message_of = R"({"message":")";
  auto reply = [&](std::size_t total, bool chunked) {
    // A valid message answer of exactly `total` bytes.
    FakeReply r = FakeReply::json(message_of + std::string(total - message_of.size() - 2, 'q') + "\"}");
    r.chunked = chunked;
    return r;
  };
  for (bool chunked : {false, true}) {
    fake_.enqueue(reply(cap, chunked));
    auto fits = send_report("acc-1", "s", "r");
    ASSERT_TRUE(fits.ok()) << fits.error().text;
    EXPECT_EQ(fits->size(), cap - message_of.size() - 2);

    fake_.enqueue(reply(cap + 1, chunked));
    auto over = send_report("acc-1", "s", "r");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().text, "send-report response parse failed: response body exceeds 16 MiB")
        << chunked;
    fake_.enqueue(reply(cap + 1, chunked));
    auto refresh = refresh_tokens("ref-1");
    ASSERT_FALSE(refresh.ok());
    EXPECT_EQ(refresh.error(), "refresh request failed: response body exceeds 16 MiB");
  }
}

TEST_F(BackendClientTest, SlowAnswerEndsAtTheTimeLimit) {
  set_backend_time_limit_for_tests(200ms);
  FakeReply slow = FakeReply::json(R"({"message":"late"})");
  slow.delay = 800ms;
  fake_.enqueue(slow);
  auto r = send_report("a", "s", "r");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text.starts_with("send-report request failed: ")) << r.error().text;
  EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error().text;
}

TEST_F(BackendClientTest, AddressRules) {
  env_.unset("TARNWELL_BACKEND_URL");
  EXPECT_EQ(backend_base_url(), "https://backend.tarnwell.invalid");
  env_.set("TARNWELL_BACKEND_URL", " \t\u3000");
  EXPECT_EQ(backend_base_url(), "https://backend.tarnwell.invalid");
  env_.set("TARNWELL_BACKEND_URL", " https://b.example ");
  EXPECT_EQ(backend_base_url(), " https://b.example ");

  const std::string refused =
      "send-report request failed: backend address must use https unless its host is loopback";
  for (const char* base :
       {"http://example.com", "http://10.0.0.1:8080", "ftp://127.0.0.1", "HTTP://127.0.0.1.nip.io"}) {
    env_.set("TARNWELL_BACKEND_URL", base);
    auto r = send_report("a", "s", "r");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, refused) << base;
    auto refreshed = refresh_tokens("r");
    ASSERT_FALSE(refreshed.ok());
    EXPECT_EQ(refreshed.error(), "backend address must use https unless its host is loopback") << base;
  }
  env_.set("TARNWELL_BACKEND_URL", "not a url");
  auto r = send_report("a", "s", "r");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text.starts_with("send-report request failed: ")) << r.error().text;
  EXPECT_NE(r.error().text, refused);
  // A loopback address over http is allowed, also when written in capitals.
  env_.set("TARNWELL_BACKEND_URL", "HTTP://127.0.0.1:" + std::to_string(fake_.port()));
  fake_.enqueue(FakeReply::json(R"({"message":"ok"})"));
  EXPECT_TRUE(send_report("a", "s", "r").ok());
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(BackendClientTest, RefreshSendsNoAuthorization) {
  fake_.enqueue(FakeReply::json(R"({"access_token":"a2","refresh_token":"r2","expires_in":60})"));
  auto r = refresh_tokens("r1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->access_token, "a2");
  EXPECT_EQ(r->refresh_token, "r2");
  auto req = fake_.requests().at(0);
  EXPECT_EQ(req.target, "/auth/refresh");
  EXPECT_FALSE(req.header("authorization").has_value());
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("user-agent"), "tarnwell/0.1.0");
  EXPECT_EQ(req.body, R"({"refresh_token":"r1"})");

  fake_.enqueue(FakeReply::json(R"({"access_token":"a3"})"));
  EXPECT_FALSE(refresh_tokens("r1").ok());
  fake_.enqueue(FakeReply::json(R"({"access_token":"a3","refresh_token":"r3"})", 400));
  EXPECT_FALSE(refresh_tokens("r1").ok());
}

}  // namespace
}  // namespace tarnwell::backend_client
