#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "http/sse.hpp"
#include "observability/log.hpp"
#include "server_test_support.hpp"

namespace tarnwell::server {
namespace {
using testing::ScopedEnv;
using Status = Broadcast<int>::RecvStatus;

TEST(BroadcastChannel, LagCloseAndNoReceiver) {
  auto tx = Broadcast<int>::create(3);
  EXPECT_EQ(tx.send(1), 0u);  // nobody listens: dropped
  auto rx = tx.subscribe();
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(tx.send(i), 1u);
  auto lag = rx.try_recv();
  EXPECT_EQ(lag.status, Status::Lagged);
  EXPECT_EQ(lag.skipped, 2u);
  for (int want : {3, 4, 5}) {
    auto r = rx.try_recv();
    ASSERT_EQ(r.status, Status::Message);
    EXPECT_EQ(*r.value, want);
  }
  EXPECT_EQ(rx.try_recv().status, Status::Empty);
  tx.send(6);
  { auto dropped = std::move(tx); }
  EXPECT_EQ(rx.try_recv().status, Status::Message);  // buffered survives the close
  EXPECT_EQ(rx.try_recv().status, Status::Closed);
}

TEST(BroadcastChannel, WakerRunsOnSendAndOnClose) {
  auto tx = Broadcast<int>::create(8);
  auto rx = tx.subscribe();
  int woken = 0;
  EXPECT_EQ(rx.try_recv([&] { ++woken; }).status, Status::Empty);
  tx.send(1);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(rx.try_recv().status, Status::Message);
  EXPECT_EQ(rx.try_recv([&] { ++woken; }).status, Status::Empty);
  { auto gone = std::move(tx); }
  EXPECT_EQ(woken, 2);
}

TEST(AppStateChannels, OneChannelPerSessionAndRemoval) {
  auto state = testing::make_state();
  auto a = state->session_channel("s1");
  auto b = state->session_channel("s1");
  EXPECT_TRUE(a.same_channel(b));
  EXPECT_EQ(state->session_channels.size(), 1u);
  auto rx = a.subscribe();
  b.send(ServerEvent{ServerEvent::Kind::ScanProgress, {{"session_id", "s1"}}});
  EXPECT_EQ(rx.try_recv().status, Broadcast<ServerEvent>::RecvStatus::Message);

  state->remove_session_channel("s1");
  state->remove_session_channel("never");
  EXPECT_EQ(state->session_channels.size(), 0u);
  auto fresh = state->session_channel("s1");
  EXPECT_FALSE(fresh.same_channel(a));
  { auto drop_a = std::move(a), drop_b = std::move(b); }
  EXPECT_EQ(rx.try_recv().status, Broadcast<ServerEvent>::RecvStatus::Closed);
}

TEST(AppStateChannels, RacingCreatorsLeaveOneEntry) {
  auto state = testing::make_state();
  std::vector<std::thread> threads;
  std::vector<EventSender> got(16);
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { got[i] = state->session_channel("race"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(state->session_channels.size(), 1u);
  for (auto& s : got) EXPECT_TRUE(s.same_channel(got[0]));
}

TEST(AppStateSettings, CapacitiesAndFindingsBackend) {
  const std::tuple<const char*, std::optional<std::string>, std::size_t> caps[] = {
      {"TARNWELL_BROADCAST_CAPACITY", "1023", 10000},
      {"TARNWELL_BROADCAST_CAPACITY", "1024", 1024},
      {"TARNWELL_BROADCAST_CAPACITY", "+2048", 2048},
      {"TARNWELL_BROADCAST_CAPACITY", "-1", 10000},
      {"TARNWELL_BROADCAST_CAPACITY", "10k", 10000},
      {"TARNWELL_BROADCAST_CAPACITY", std::nullopt, 10000},
      {"TARNWELL_SESSION_CHANNEL_CAPACITY", "63", 1024},
      {"TARNWELL_SESSION_CHANNEL_CAPACITY", "64", 64},
      {"TARNWELL_SESSION_CHANNEL_CAPACITY", " 64", 1024},
  };
  for (const auto& [name, value, want] : caps) {
    ScopedEnv env(name, value);
    std::size_t got = std::string(name) == "TARNWELL_BROADCAST_CAPACITY"
                          ? broadcast_capacity_from_env()
                          : session_channel_capacity_from_env();
    EXPECT_EQ(got, want) << name << "=" << value.value_or("<unset>");
  }
  EXPECT_EQ(*choose_findings_backend(std::nullopt), "sqlite");
  EXPECT_EQ(*choose_findings_backend("SQLite"), "sqlite");
  EXPECT_EQ(*choose_findings_backend(""), "sqlite");
  EXPECT_EQ(choose_findings_backend("Postgres").error(), "unknown TARNWELL_FINDINGS_STORE='postgres'");
  EXPECT_FALSE(choose_findings_backend("duckdb").ok());

  observability::LogCapture logs;
  ScopedEnv env("TARNWELL_FINDINGS_STORE", "Postgres");
  auto state = AppState::create("t", nullptr, std::make_unique<testing::FakeStore>());
  EXPECT_TRUE(logs.contains(
      "findings store init failed (unknown TARNWELL_FINDINGS_STORE='postgres'); falling back to SQLite"));
  EXPECT_TRUE(logs.contains("findings store initialised"));
}

ServerEvent ev(ServerEvent::Kind k, nlohmann::json payload) { return ServerEvent{k, std::move(payload)}; }

TEST(EventWire, FormAndFilter) {
  EXPECT_EQ(http::sse_wire(ev(ServerEvent::Kind::ScanComplete, {{"session_id", "s"}, {"n", 1}})),
            "event: scan-complete\ndata: {\"n\":1,\"session_id\":\"s\"}\n\n");
  std::optional<std::string> f = "s1";
  EXPECT_TRUE(http::filtered_out(ev(ServerEvent::Kind::ScanProgress, {{"session_id", "s2"}}), f));
  EXPECT_FALSE(http::filtered_out(ev(ServerEvent::Kind::ScanProgress, {{"session_id", "s1"}}), f));
  EXPECT_FALSE(http::filtered_out(ev(ServerEvent::Kind::ScanProgress, {{"session_id", 7}}), f));
  EXPECT_FALSE(http::filtered_out(ev(ServerEvent::Kind::SchedulerTrigger, {{"scan_mode", "regex"}}), f));
  EXPECT_FALSE(http::filtered_out(ev(ServerEvent::Kind::ScanProgress, nlohmann::json::array()), f));
  EXPECT_FALSE(http::filtered_out(ev(ServerEvent::Kind::ScanProgress, {{"session_id", "s2"}}), std::nullopt));
}

// Reads up to `count` pieces from a stream on a strand of a private
// io_context; the stream is released before that context goes away.
boost::asio::awaitable<std::vector<std::string>> take(std::shared_ptr<http::BodyStream> s, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    auto p = co_await s->next();
    out.push_back(p ? *p : "<end>");
    if (!p) break;
  }
  co_return out;
}

std::vector<std::string> read_stream(std::shared_ptr<http::BodyStream> s, int count,
                                     std::function<void()> while_waiting = {}) {
  std::vector<std::string> got;
  {
    boost::asio::io_context ioc;
    auto fut = boost::asio::co_spawn(boost::asio::make_strand(ioc), take(std::move(s), count),
                                     boost::asio::use_future);
    std::thread side;
    if (while_waiting) side = std::thread(while_waiting);
    ioc.run();
    if (side.joinable()) side.join();
    got = fut.get();
  }
  return got;
}

TEST(EventStream, DeliversFiltersSkipsLagAndEndsOnClose) {
  auto tx = Broadcast<ServerEvent>::create(2);
  DrainNotice drain;
  auto stream = http::event_stream(tx.subscribe(), std::string("s1"), std::chrono::hours(1), drain);
  tx.send(ev(ServerEvent::Kind::ScanProgress, {{"session_id", "s2"}}));
  tx.send(ev(ServerEvent::Kind::ScanProgress, {{"session_id", "s1"}, {"i", 0}}));  // lost: the client lagged
  tx.send(ev(ServerEvent::Kind::ScanProgress, {{"session_id", "s2"}, {"i", 1}}));  // filtered
  tx.send(ev(ServerEvent::Kind::ScanProgress, {{"session_id", "s1"}, {"i", 2}}));
  auto got = read_stream(std::move(stream), 5, [&] {
    // Published while the stream waits (or before; the outcome is the same).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send(ev(ServerEvent::Kind::ScanComplete, {{"session_id", "s1"}, {"i", 3}}));
    auto moved = std::move(tx);
  });
  EXPECT_EQ(got, (std::vector<std::string>{"event: scan-progress\ndata: {\"i\":2,\"session_id\":\"s1\"}\n\n",
                                           "event: scan-complete\ndata: {\"i\":3,\"session_id\":\"s1\"}\n\n",
                                           "<end>"}));
}

TEST(EventStream, KeepAliveAfterQuietAndEndOnDrain) {
  auto tx = Broadcast<ServerEvent>::create(8);
  {
    DrainNotice drain;
    EXPECT_EQ(
        read_stream(http::event_stream(tx.subscribe(), std::nullopt, std::chrono::milliseconds(1), drain), 2),
        (std::vector<std::string>{":\n\n", ":\n\n"}));
  }
  DrainNotice drain;
  auto got = read_stream(http::event_stream(tx.subscribe(), std::nullopt, std::chrono::hours(1), drain), 2,
                         [&] { drain.begin(); });
  EXPECT_EQ(got, (std::vector<std::string>{"<end>"}));
  // A stream opened after draining began ends at once.
  EXPECT_EQ(read_stream(http::event_stream(tx.subscribe(), std::nullopt, std::chrono::hours(1), drain), 1),
            (std::vector<std::string>{"<end>"}));
}

TEST(Subscribe, DuplicateSessionKeyIsRefused) {
  auto state = testing::make_state();
  auto h = http::subscribe_events(state, std::chrono::hours(1));
  auto r = testing::run(h, testing::request("GET", "/api/v1/events?session=a&session=b"));
  EXPECT_EQ(r.status, 400u);
  EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << r.body;
  EXPECT_NE(r.body.find("session"), std::string::npos);
  auto ok = testing::run(h, testing::request("GET", "/api/v1/events?session=&other=1"));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(testing::header(ok, "content-type"), "text/event-stream");
  EXPECT_EQ(testing::header(ok, "cache-control"), "no-cache");
  EXPECT_TRUE(ok.stream);
  // Subscribing never creates a session channel.
  testing::run(h, testing::request("GET", "/api/v1/events?session=abc"));
  EXPECT_EQ(state->session_channels.size(), 0u);
}

}  // namespace
}  // namespace tarnwell::server
