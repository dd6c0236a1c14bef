/*
 * Checks that unsigned 64-bit second counts are capped at kMaxDurationSeconds when they become
 * durations, in the helper and in two config accessors.
 */
#include "models/duration.hpp"

#include <gtest/gtest.h>

#include "models/connection_config.hpp"
#include "models/llm_settings.hpp"

namespace tarnwell::models {
namespace {

TEST(Duration, LargeSecondCountsAreClampedBeforeUse) {
  using namespace std::chrono;
  EXPECT_EQ(clamped_seconds(0), 0s);
  EXPECT_EQ(clamped_seconds(10), 10s);
  EXPECT_EQ(clamped_seconds(18446744073709551615ull), seconds(kMaxDurationSeconds));
  // Still addable to a clock reading in nanoseconds without overflow.
  const auto deadline = steady_clock::now() + duration_cast<nanoseconds>(clamped_seconds(~0ull));
  EXPECT_GT(deadline, steady_clock::now());

  ConnectionConfig c;
  c.connect_timeout = 18446744073709551615ull;
  EXPECT_EQ(c.connect_timeout_duration(), seconds(kMaxDurationSeconds));
  NLPConfig n;
  // This is one more than the largest signed 64-bit value, so converting it to a signed count
  // without the cap would give a negative timeout.
  n.timeout_seconds = 1ull << 63;
  EXPECT_EQ(n.timeout(), seconds(kMaxDurationSeconds));
  n.timeout_seconds = 60;
  EXPECT_EQ(n.timeout(), 60s);
}

}  // namespace
}  // namespace tarnwell::models
