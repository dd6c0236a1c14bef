#include "connectivity/phase.hpp"

#include <gtest/gtest.h>

namespace tarnwell::connectivity {
namespace {

TEST(ConnectivityPhase, JsonFormKeepsKeyOrderAndNullDetails) {
  EXPECT_EQ(
      phase_to_json(phase_warning("Metadata Discovery", "m", 12)).dump(),
      R"({"name":"Metadata Discovery","status":"Warning","message":"m","duration_ms":12,"details":null})");
  EXPECT_EQ(phase_to_json(phase_passed("", "", 0)).dump(),
            R"({"name":"","status":"Pass","message":"","duration_ms":0,"details":null})");
  EXPECT_EQ(phase_failed("a", "b", 3).status, PhaseStatus::Fail);
}

}  // namespace
}  // namespace tarnwell::connectivity
