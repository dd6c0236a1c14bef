// The report e-mail command against a recording fake of the backend service,
// with the tokens in a real secrets file.
#include <atomic>
#include <thread>

#include "backend_client/backend_client.hpp"
#include "handlers/reports.hpp"
#include "observability/log.hpp"
#include "server/handlers_catalogue/catalogue_fixture.hpp"
#include "support/http_fake.hpp"

namespace tarnwell::server::testing {
namespace {
using backend_client::kBackendAccessTokenSecretId;
using backend_client::kBackendRefreshTokenSecretId;
using nlohmann::json;
using test_support::FakeReply;
using test_support::HttpFake;
using namespace std::chrono_literals;

// The text contains a long dash and is compared exactly. The tests expect it when no tokens are
// stored, when there is no refresh token, and when the renewal is refused or its reply is
// incomplete.
constexpr const char* kExpired = "Session expired \u2014 please log in again.";
// Uses the snake_case argument names. The renewal test sends the camelCase ones, so both spellings
// stay covered.
const json kArgs = {{"session_id", "s-1"}, {"html_report", "<html>r</html>"}};

class SendReportTest : public CatalogueTest {
 protected:
  // The backend address is read from the environment, so pointing the variable at the fake brings
  // the requests of the real command here.
  void SetUp() override {
    CatalogueTest::SetUp();
    save_env("TARNWELL_BACKEND_URL", fake_.base_url());
  }
  // One test shortens the backend time limit. Clearing it here keeps that limit from carrying over
  // into later tests.
  void TearDown() override {
    backend_client::set_backend_time_limit_for_tests(std::nullopt);
    CatalogueTest::TearDown();
  }
  void tokens(const std::string& access, const std::string& refresh) {
    ASSERT_TRUE(storage::put_secret(kBackendAccessTokenSecretId, access).ok());
    ASSERT_TRUE(storage::put_secret(kBackendRefreshTokenSecretId, refresh).ok());
  }
  // A failed read becomes a marker text, so a missing token can be told apart from an empty one in
  // a plain comparison.
  std::string stored(std::string_view id) {
    auto v = storage::get_secret(id);
    return v ? *v : "<none>";
  }
  HttpFake fake_;
};

// The order of checks is session_id, then html_report, then the tokens. No tokens are stored here,
// so the complete arguments of the last row get past the first two checks and end in the expired
// text.
TEST_F(SendReportTest, ArgumentsAreCheckedBeforeAnyToken) {
  const std::pair<json, std::string> cases[] = {
      {json(nullptr), "session_id required"},
      {json::array(), "session_id required"},
      {json::object(), "session_id required"},
      {{{"html_report", "r"}}, "session_id required"},
      {{{"session_id", 5}, {"html_report", "r"}}, "session_id required"},
      {{{"session_id", "s"}}, "html_report required"},
      {{{"session_id", "s"}, {"html_report", 5}}, "html_report required"},
      {{{"session_id", "s"}, {"html_report", nullptr}}, "html_report required"},
      {kArgs, kExpired},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(err("send_report_email", args), text) << args.dump();
  // None of these cases, not even the one with valid arguments, may reach the backend.
  EXPECT_EQ(fake_.request_count(), 0u);
}

// Follows a renewal from end to end: the send is answered with 401, the refresh token buys a new
// pair, and the same report is sent again with the new access token.
TEST_F(SendReportTest, RenewsOnceOn401AndSendsWithTheNewToken) {
  tokens("acc-old", "ref-old");
  // The fake hands out its replies in the order they are queued, so these three match the send,
  // the refresh and the second send.
  fake_.enqueue(FakeReply::json(R"({"error":{"message":"expired"}})", 401));
  fake_.enqueue(FakeReply::json(R"({"access_token":"acc-new","refresh_token":"ref-new"})"));
  fake_.enqueue(FakeReply::json(R"({"message":"queued"})"));
  observability::LogCapture logs;
  EXPECT_EQ(ok("send_report_email", {{"sessionId", "s-1"}, {"htmlReport", "<html>r</html>"}}), "queued");
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/reports/email");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer acc-old");
  EXPECT_EQ(reqs[1].path, "/auth/refresh");
  // The refresh call proves itself by the refresh token in its body and must not carry the expired
  // access token.
  EXPECT_FALSE(reqs[1].header("authorization").has_value());
  EXPECT_EQ(reqs[1].body, R"({"refresh_token":"ref-old"})");
  EXPECT_EQ(reqs[2].path, "/reports/email");
  EXPECT_EQ(reqs[2].header("authorization"), "Bearer acc-new");
  // The second send must repeat the first body byte for byte; the authorization header is what
  // changes.
  EXPECT_EQ(reqs[2].body, reqs[0].body);
  // Both new tokens are stored, not just the access token, so a later renewal starts from ref-new.
  EXPECT_EQ(stored(kBackendAccessTokenSecretId), "acc-new");
  EXPECT_EQ(stored(kBackendRefreshTokenSecretId), "ref-new");
  // Neither the old nor the new token values may show up in a log line, even on a successful run.
  for (const auto& line : logs.lines())
    for (const char* t : {"acc-old", "ref-old", "acc-new", "ref-new"})
      EXPECT_EQ(line.find(t), std::string::npos) << line;
}

TEST_F(SendReportTest, FailuresOfEachStep) {
  // The replies are queued in order. has_refresh decides whether a refresh token is stored
  // beforehand, and renewed says whether the store must hold the new pair afterwards.
  struct Case {
    std::vector<FakeReply> replies;
    bool has_refresh;
    std::string text;
    std::size_t requests;
    bool renewed;
  };
  // A plain-text body is quoted after the status as it stands, where a JSON error contributes its
  // message field.
  FakeReply text_403 = FakeReply::json("forbidden here", 403);
  text_403.content_type = "text/plain";
  const std::string pair = R"({"access_token":"acc-new","refresh_token":"ref-new"})";
  // The body {"done":true} is 13 characters long, hence column 13 in the first text. A second 401
  // after a renewal is reported as it is, with 3 requests and no further refresh, and the new pair
  // stays stored. A refresh reply without a refresh token counts as a failed renewal, so acc-new
  // must not be saved on its own.
  const Case cases[] = {
      {{FakeReply::json(R"({"done":true})")},
       true,
       "send-report response parse failed: missing field `message` at line 1 column 13",
       1,
       false},
      {{FakeReply::json("", 401), FakeReply::json(pair), FakeReply::json("", 401)},
       true,
       "401 Unauthorized",
       3,
       true},
      {{text_403}, true, "403 Forbidden: forbidden here", 1, false},
      {{FakeReply::json(R"({"error":{"message":"smtp down"}})", 500)},
       true,
       "500 Internal Server Error: smtp down",
       1,
       false},
      // Only the status triggers a renewal, never the words of a body.
      {{FakeReply::json(R"({"error":{"message":"upstream said 401"}})", 500)},
       true,
       "500 Internal Server Error: upstream said 401",
       1,
       false},
      {{FakeReply::json("", 502)}, true, "502 Bad Gateway", 1, false},
      {{FakeReply::json("", 401), FakeReply::json(pair, 400)}, true, kExpired, 2, false},
      {{FakeReply::json("", 401), FakeReply::json(R"({"access_token":"acc-new"})")},
       true,
       kExpired,
       2,
       false},
      {{FakeReply::json("", 401)}, false, kExpired, 1, false},
  };
  observability::LogCapture logs;
  // The cases share one secrets store, so the refresh token is removed first. Otherwise the last
  // case, which needs none, would find the one left by the case before it.
  for (const auto& c : cases) {
    (void)storage::delete_secret(kBackendRefreshTokenSecretId);
    if (c.has_refresh)
      tokens("acc-old", "ref-old");
    else
      ASSERT_TRUE(storage::put_secret(kBackendAccessTokenSecretId, "acc-old").ok());
    // Request counts are per case, so what the previous case sent has to be dropped.
    fake_.clear_requests();
    for (const auto& r : c.replies) fake_.enqueue(r);
    const std::string e = err("send_report_email", kArgs);
    EXPECT_EQ(e, c.text);
    EXPECT_EQ(fake_.request_count(), c.requests) << c.text;
    EXPECT_EQ(stored(kBackendAccessTokenSecretId), c.renewed ? "acc-new" : "acc-old") << c.text;
    EXPECT_EQ(stored(kBackendRefreshTokenSecretId), c.renewed       ? "ref-new"
                                                    : c.has_refresh ? "ref-old"
                                                                    : "<none>");
    // The error text goes back to the caller, so it must not quote a token either.
    for (const char* t : {"acc-old", "ref-old", "acc-new", "ref-new"})
      EXPECT_EQ(e.find(t), std::string::npos);
  }
  // These failures are reported through the returned error alone. The call to front() is evaluated
  // only when the check fails, that is, when there is at least one line.
  EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

TEST_F(SendReportTest, RenewedTokensThatCannotBeStoredAreNamedInAWarning) {
  fake_.enqueue(FakeReply::json("", 401));
  fake_.enqueue(FakeReply::json(R"({"access_token":"acc-new","refresh_token":"ref-new"})"));
  fake_.enqueue(FakeReply::json(R"({"message":"sent"})"));
  // Reading succeeds with a value made from the id, and writing fails every time. The handler is
  // called directly below because this store is passed in as an argument.
  handlers::BackendTokenStore store{
      [](std::string_view id) -> Result<std::string> { return std::string(id) + "-value"; },
      [](std::string_view, std::string_view) -> Status {
        return Err{std::string("secrets file is read-only")};
      }};
  observability::LogCapture logs;
  auto r = handlers::send_report_email(kArgs, store);
  ASSERT_TRUE(r.ok()) << r.error();
  // The renewed token still works for this send, so failing to store it costs a warning and not
  // the report.
  EXPECT_EQ(*r, "sent");
  auto records = logs.records();
  // One warning per token, access before refresh. Each names the secret that could not be written.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, observability::Level::Warn);
  EXPECT_NE(records[0].message.find("'tarnwell_backend_access_token'"), std::string::npos)
      << records[0].message;
  EXPECT_NE(records[1].message.find("'tarnwell_backend_refresh_token'"), std::string::npos);
  // Both new tokens end in "-new", so one search covers the pair.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("-new"), std::string::npos) << line;
}

TEST_F(SendReportTest, AnHttpAddressOfAnotherHostGetsNothing) {
  // With tokens in place, the refusal below can only come from the address and not from a missing
  // login.
  tokens("acc-old", "ref-old");
  save_env("TARNWELL_BACKEND_URL", "http://backend.example.com");
  EXPECT_EQ(err("send_report_email", kArgs),
            "send-report request failed: backend address must use https unless its host is loopback");
  // The built-in address, which no resolver knows.
  backend_client::set_backend_time_limit_for_tests(2s);
  // A value of nothing but spaces counts as unset. The failing request is bounded by the
  // two-second limit set just before.
  save_env("TARNWELL_BACKEND_URL", "   ");
  EXPECT_TRUE(err("send_report_email", kArgs).starts_with("send-report request failed: "));
  EXPECT_EQ(fake_.request_count(), 0u);
}

// Holds the backend reply back for a second and meanwhile runs a command that reads the database.
// If the sender kept the store lock while waiting, that command would stall until the reply
// arrived.
TEST_F(SendReportTest, NoStoreLockWhileTheBackendIsAwaited) {
  tokens("acc-old", "ref-old");
  FakeReply slow = FakeReply::json(R"({"message":"late"})");
  slow.delay = 1000ms;
  fake_.enqueue(slow);
  // Set by the sender after its call returns. It is atomic because the test thread reads it while
  // the sender may still be running.
  std::atomic<bool> done{false};
  std::thread sender([&] {
    auto r = run("send_report_email", kArgs);
    EXPECT_TRUE(r.ok());
    done = true;
  });
  while (fake_.request_count() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ok("get_dashboard_stats")["scans_completed"], 0);
  // The sender must still be waiting at this point. Otherwise the dashboard call may have run
  // after the reply and would prove nothing about the lock.
  EXPECT_FALSE(done.load());
  // The thread uses done by reference, so it has to finish before the test returns.
  sender.join();
}

}  // namespace
}  // namespace tarnwell::server::testing
