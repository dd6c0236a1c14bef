#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <thread>

#include "http/server.hpp"
#include "server_test_support.hpp"

namespace tarnwell::server {
namespace {

// A real listener on a loopback port, served by two threads.
struct LiveServer {
  std::shared_ptr<AppState> state = testing::make_state("live-token");
  BlockingPool pool{2};
  boost::asio::io_context ioc;
  http::HttpServer server{ioc, http::build_router(state, pool, http::RouterOptions{})};
  std::future<Status> served;
  std::vector<std::thread> threads;

  LiveServer() {
    EXPECT_TRUE(server.bind({boost::asio::ip::make_address("127.0.0.1"), 0}).ok());
    served = boost::asio::co_spawn(boost::asio::make_strand(ioc), server.serve(std::chrono::seconds(5)),
                                   boost::asio::use_future);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~LiveServer() {
    stop();
    for (auto& t : threads) t.join();
  }
  void stop() {
    if (stopped) return;
    stopped = true;
    state->drain.begin();
    server.drain();
    served.wait();
    ioc.stop();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.local_endpoint().port()) + path;
  }
  bool stopped = false;
};

// Reads a streaming curl until `needle` shows up (or the stream ends), then
// stops curl rather than waiting for its time limit.
std::string stream_until(const std::string& cmd, const std::string& needle,
                         const std::function<void()>& publish) {
  FILE* p = ::popen(("(" + cmd + ") & echo PID:$!; wait").c_str(), "r");
  std::string out;
  std::atomic<bool> found{false};
  std::thread pub([&] {
    for (int i = 0; i < 200 && !found; ++i) {
      publish();
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  char buf[512];
  pid_t pid = -1;
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line = buf;
    if (pid < 0 && line.starts_with("PID:")) {
      pid = std::atoi(line.c_str() + 4);
      continue;
    }
    out += line;
    if (out.find(needle) != std::string::npos) break;
  }
  found = true;
  pub.join();
  if (pid > 0) ::kill(pid, SIGTERM);
  ::pclose(p);
  return out;
}

TEST(Transport, EventStreamsCarryPublishedEventsOverBothProtocols) {
  LiveServer live;
  for (std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
    std::string cmd = "curl -s -N -m 10 " + proto + " -H 'x-tarnwell-token: live-token' '" +
                      live.url("/api/v1/events?session=s1") + "'";
    std::string got = stream_until(cmd, "\"n\":7", [&] {
      live.state->events.send(
          ServerEvent{ServerEvent::Kind::ScanProgress, {{"session_id", "other"}, {"n", 1}}});
      live.state->events.send(ServerEvent{ServerEvent::Kind::ScanProgress, {{"session_id", "s1"}, {"n", 7}}});
    });
    EXPECT_NE(got.find("event: scan-progress\ndata: {\"n\":7,\"session_id\":\"s1\"}\n"), std::string::npos)
        << got;
    EXPECT_EQ(got.find("\"other\""), std::string::npos) << proto;
  }
}

TEST(Transport, SessionChannelStreamEndsWhenTheChannelCloses) {
  LiveServer live;
  auto tx = std::make_shared<std::optional<EventSender>>(live.state->session_channel("scan-1"));
  std::string cmd = "curl -s -N -m 10 --http2-prior-knowledge -H 'x-tarnwell-token: live-token' '" +
                    live.url("/api/v1/events?session=scan-1") + "'; echo END";
  std::string got = stream_until(cmd, "END", [&] {
    if (!*tx) return;
    if ((**tx).receiver_count() == 0) return;
    (**tx).send(ServerEvent{ServerEvent::Kind::ScanComplete, {{"session_id", "scan-1"}}});
    live.state->remove_session_channel("scan-1");
    tx->reset();
  });
  EXPECT_NE(got.find("event: scan-complete\n"), std::string::npos) << got;
  EXPECT_NE(got.find("END"), std::string::npos);
}

TEST(Transport, DrainFinishesWithIdleAndStreamingConnections) {
  LiveServer live;
  std::string cmd = "curl -s -N -m 10 -H 'x-tarnwell-token: live-token' '" + live.url("/api/v1/events") +
                    "' >/dev/null & curl -s -m 10 '" + live.url("/health") + "' >/dev/null; sleep 0.2";
  std::system(cmd.c_str());
  live.stop();
  EXPECT_EQ(live.server.open_connections(), 0u);
}

}  // namespace
}  // namespace tarnwell::server
