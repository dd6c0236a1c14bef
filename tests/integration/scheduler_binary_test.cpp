// The run-now request over HTTP against the real binary: one
// scheduler-trigger event on the global stream, its data compact.
#include <gtest/gtest.h>

#include "scan_e2e_support.hpp"

namespace tarnwell::integration {
namespace {

TEST(SchedulerBinary, RunNowPublishesOneTriggerOnTheGlobalStream) {
  ServerProcess server;
  call(server, "update_scheduler_config",
       {{"config", {{"hostIds", {"h-1", "h-2"}}, {"piiCategories", {"email"}}}}});
  SessionEvents global(server, "");
  ASSERT_TRUE(global.open()) << global.head();
  json payload = call(server, "run_scheduler_now", json::object());
  EXPECT_EQ(payload,
            (json{{"host_ids", {"h-1", "h-2"}}, {"pii_categories", {"email"}}, {"scan_mode", "hybrid"}}));
  auto trigger = global.wait_for_event("scheduler-trigger");
  ASSERT_TRUE(trigger.has_value());
  EXPECT_EQ(trigger->text, R"({"host_ids":["h-1","h-2"],"pii_categories":["email"],"scan_mode":"hybrid"})");
  // A request that fails publishes nothing.
  call(server, "update_scheduler_config", {{"hostIds", json::array()}});
  EXPECT_EQ(invoke(server, "run_scheduler_now", json::object())["error"],
            "No hosts configured for scheduled scan. Add hosts first.");
  EXPECT_EQ(server.stop(), 0);
  (void)global.wait_for([](const SseEvent&) { return false; },
                        std::chrono::seconds(10));  // to the stream's end
  int triggers = 0;
  for (const auto& e : global.seen()) triggers += e.name == "scheduler-trigger";
  EXPECT_EQ(triggers, 1);
}

}  // namespace
}  // namespace tarnwell::integration
