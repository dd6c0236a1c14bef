#include "http/request_id.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

namespace tarnwell::server::http {
namespace {

// Well-formed version 4 UUIDs, never repeated, across the refill of the
// per-thread block and across threads.
TEST(RequestId, RandomUuidsWithoutRepeats) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_request_id();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
  std::vector<std::string> other;
  std::thread([&] {
    for (int i = 0; i < 1000; ++i) other.push_back(new_request_id());
  }).join();
  for (const auto& id : other) EXPECT_TRUE(seen.insert(id).second) << id;
}

}  // namespace
}  // namespace tarnwell::server::http
