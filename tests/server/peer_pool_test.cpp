#include "peer_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "registry.hpp"
#include "util/env.hpp"

namespace tarnwell::server {
namespace {
namespace asio = boost::asio;
using std::chrono::seconds;

// Calls that block until released, run through a pool on a live context.
struct HeldCalls {
  explicit HeldCalls(std::size_t capacity) : pool(capacity) {
    net = std::thread([this] { ioc.run(); });
  }
  ~HeldCalls() {
    release();
    for (auto& f : results) f.wait();
    guard.reset();
    net.join();
  }

  // Starts one call; its future holds the thread id it ran on, or nullopt
  // when the pool refused it.
  std::shared_future<std::optional<std::thread::id>> start() {
    auto fut = asio::co_spawn(
        asio::make_strand(ioc),
        [this]() -> asio::awaitable<std::optional<std::thread::id>> {
          auto work = [this] {
            std::unique_lock lock(mu);
            ++arrived;
            cv.notify_all();
            cv.wait(lock, [this] { return released; });
            return std::this_thread::get_id();
          };
          co_return co_await pool.run(work);
        },
        asio::use_future);
    results.push_back(fut.share());
    return results.back();
  }
  bool wait_arrived(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, seconds(20), [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  PeerPool pool;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::thread net;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool released = false;
  std::vector<std::shared_future<std::optional<std::thread::id>>> results;
};

// Every admitted call runs at once on a thread of its own, however long the
// others take; one more is refused at once; the slots come back once the
// calls end.
TEST(PeerPool, AdmittedCallsRunSideBySideAndTheNextIsRefusedAtOnce) {
  constexpr std::size_t kCapacity = 5;
  HeldCalls calls(kCapacity);
  for (std::size_t i = 0; i < kCapacity; ++i) calls.start();
  ASSERT_TRUE(calls.wait_arrived(kCapacity));
  EXPECT_EQ(calls.pool.in_flight(), kCapacity);

  auto refused = calls.start();
  ASSERT_EQ(refused.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(refused.get(), std::nullopt);

  calls.release();
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < kCapacity; ++i) {
    auto r = calls.results[i].get();
    ASSERT_TRUE(r.has_value()) << i;
    threads.insert(*r);
  }
  EXPECT_EQ(threads.size(), kCapacity);
  EXPECT_EQ(calls.pool.in_flight(), 0u);

  // Freed slots admit again, on the threads already started.
  auto again = calls.start();
  ASSERT_TRUE(again.get().has_value());
  EXPECT_TRUE(threads.contains(*again.get()));
}

TEST(PeerPool, StoppedPoolRefusesCalls) {
  HeldCalls calls(2);
  calls.pool.stop();
  auto refused = calls.start();
  ASSERT_EQ(refused.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(refused.get(), std::nullopt);
  EXPECT_EQ(calls.arrived, 0);
  EXPECT_EQ(calls.pool.in_flight(), 0u);
}

TEST(PeerPool, SizeComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::size_t expected;
  };
  const Case cases[] = {{std::nullopt, 64}, {"8", 8}, {"1", 1}, {"0", 64}, {"-2", 64}, {"x", 64}};
  for (const auto& c : cases) {
    util::MapEnv env;
    if (c.value) env.set("TARNWELL_PEER_THREADS", *c.value);
    util::ScopedEnvSource scoped(env);
    EXPECT_EQ(default_peer_threads(), c.expected) << c.value.value_or("<unset>");
  }
}

// The commands whose work is a wait on another system run apart from store
// and CPU work; the store-only ones stay on the blocking pool.
TEST(PeerPool, CommandsThatWaitOnPeersAreMarked) {
  for (const char* cmd :
       {"test_llm_connection", "get_llm_servers", "get_available_models", "check_node_status", "test_prompt",
        "send_report_email", "test_database_connection", "test_universal_connection", "browse_databases",
        "browse_tables", "get_databases", "get_tables", "get_table_columns", "refresh_host_stats",
        "run_connection_test", "test_auth_connection"})
    EXPECT_TRUE(waits_on_peer(cmd)) << cmd;
  for (const char* cmd : {"get_llm_config", "set_llm_config", "get_scan_sessions", "get_dashboard_stats",
                          "get_prompts", "get_hosts", "start_scan", "scan_file", "no_such_command"})
    EXPECT_FALSE(waits_on_peer(cmd)) << cmd;
}

}  // namespace
}  // namespace tarnwell::server
