// Report e-mail over HTTP against the real binary, with the backend tokens
// handed over through the environment at start-up.
#include <gtest/gtest.h>

#include "scan_e2e_support.hpp"
#include "support/http_fake.hpp"

namespace tarnwell::integration {
namespace {
using test_support::FakeReply;

TEST(ReportEmailBinary, SeededTokensRenewOnceAndPersist) {
  test_support::HttpFake backend;
  ServerProcess server({{"TARNWELL_BACKEND_URL", backend.base_url()},
                        {"TARNWELL_BACKEND_ACCESS_TOKEN", "seeded-access-7f3a"},
                        {"TARNWELL_BACKEND_REFRESH_TOKEN", "seeded-refresh-91c2"}});
  const json args = {{"sessionId", "s-1"}, {"htmlReport", "<html>report</html>"}};

  backend.enqueue(FakeReply::json("", 401));
  backend.enqueue(
      FakeReply::json(R"({"access_token":"renewed-access-5d","refresh_token":"renewed-refresh-6e"})"));
  backend.enqueue(FakeReply::json(R"({"message":"queued"})"));
  EXPECT_EQ(call(server, "send_report_email", args), "queued");

  backend.enqueue(FakeReply::json(R"({"error":{"message":"smtp down"}})", 500));
  EXPECT_EQ(invoke(server, "send_report_email", args)["error"], "500 Internal Server Error: smtp down");
  EXPECT_EQ(invoke(server, "send_report_email", {{"session_id", "s-1"}})["error"], "html_report required");

  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer seeded-access-7f3a");
  EXPECT_EQ(reqs[1].path, "/auth/refresh");
  EXPECT_EQ(reqs[1].body, R"({"refresh_token":"seeded-refresh-91c2"})");
  EXPECT_FALSE(reqs[1].header("authorization").has_value());
  EXPECT_EQ(reqs[2].header("authorization"), "Bearer renewed-access-5d");
  EXPECT_EQ(reqs[3].header("authorization"), "Bearer renewed-access-5d");
  EXPECT_EQ(reqs[3].body, R"({"session_id":"s-1","html_report":"<html>report</html>"})");
  EXPECT_EQ(reqs[3].header("user-agent"), "tarnwell/0.1.0");

  EXPECT_EQ(server.stop(), 0);
  const std::string out = server.stdout_text() + server.stderr_text();
  for (const char* t :
       {"seeded-access-7f3a", "seeded-refresh-91c2", "renewed-access-5d", "renewed-refresh-6e"})
    EXPECT_EQ(out.find(t), std::string::npos) << t;
}

}  // namespace
}  // namespace tarnwell::integration
