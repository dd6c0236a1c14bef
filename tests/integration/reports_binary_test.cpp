// Workflows and dashboard figures over HTTP against the real binary.
#include <gtest/gtest.h>

#include "scan_e2e_support.hpp"

namespace tarnwell::integration {
namespace {

TEST(ReportsBinary, WorkflowMovesAndDashboardOnAFreshStore) {
  ServerProcess server;
  json w = call(server, "create_workflow", {{"scanSessionId", "s-1"}});
  EXPECT_EQ(call(server, "create_workflow", {{"scanSessionId", "s-1"}})["id"], w["id"]);
  json moved =
      call(server, "advance_workflow", {{"id", w["id"]}, {"stage", "report_ready"}, {"reportId", "r-9"}});
  EXPECT_EQ(moved["report_id"], "r-9");
  json back = invoke(server, "advance_workflow", {{"id", w["id"]}, {"stage", "scanning"}});
  EXPECT_EQ(back["error"], "Illegal workflow transition: ReportReady → Scanning (backward)");
  EXPECT_EQ(call(server, "list_workflows", json::object()).size(), 1u);
  EXPECT_EQ(call(server, "get_dashboard_stats", json::object())["compliance_score"], -1.0);
  EXPECT_EQ(call(server, "get_scan_summary", json::object()), json::array());
  EXPECT_EQ(call(server, "get_retry_delay", {{"workload", "full_scan"}})["max_retries"], 10);
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace tarnwell::integration
