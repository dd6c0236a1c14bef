#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/server.hpp"
#include "server_test_support.hpp"
#include "util/env.hpp"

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

// Runs curl and returns its standard output.
std::string run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  return out;
}

TEST(Transport, BodiesAreReadWholeOrRefusedOverBothProtocols) {
  LiveServer live;
  auto dir = std::filesystem::temp_directory_path() / ("tw-transport-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A login body of 5 MiB is read to its end (curl asks for 100-continue
  // over HTTP/1.1) and parsed: the token in it is merely wrong.
  std::string login = (dir / "login.json").string(), big = (dir / "big.json").string();
  {
    std::ofstream(login) << "{\"token\":\"" << std::string(5u << 20, 'x') << "\"}";
    std::ofstream(big) << "\"" << std::string(17u << 20, 'a') << "\"";
  }
  const std::string json = " -H 'content-type: application/json' ";
  const std::string tok = " -H 'x-tarnwell-token: live-token' ";
  const std::string out = " -s -m 20 -o - -w ' %{http_code}' ";
  for (std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
    EXPECT_EQ(run("curl " + proto + out + json + "--data-binary @" + login + " '" +
                  live.url("/api/v1/auth/login") + "'"),
              R"({"success":false,"data":null,"error":"invalid token"} 401)")
        << proto;
    // Over the limit without a declared length: chunked over HTTP/1.1, no
    // content-length over HTTP/2.
    std::string undeclared =
        proto == "--http1.1" ? " -H 'transfer-encoding: chunked' " : " -H 'content-length:' ";
    std::string r = run("curl " + proto + out + json + tok + undeclared + "--data-binary @" + big + " '" +
                        live.url("/api/v1/invoke/get_support_email") + "'");
    EXPECT_TRUE(r.ends_with(" 413")) << proto << ": " << r.substr(0, 200);
    EXPECT_EQ(run("curl " + proto + out + " '" + live.url("/health") + "'"),
              R"({"status":"healthy","version":"0.1.0"} 200)")
        << proto;
  }
  std::filesystem::remove_all(dir);
}

TEST(Transport, ConnectionLimitsComeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    long expected_ms;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 30000}, {"5", 5000},   {"+7", 7000},  {"0", 30000},
      {"1.5", 30000},        {" 5", 30000}, {"-3", 30000},
  };
  for (const auto& c : cases) {
    util::MapEnv env;
    if (c.value) {
      env.set("TARNWELL_HTTP_HEADER_TIMEOUT_SECS", *c.value);
      env.set("TARNWELL_HTTP_BODY_TIMEOUT_SECS", *c.value);
    }
    env.set("TARNWELL_HTTP_IDLE_TIMEOUT_SECS", "99999999999999999999");
    util::ScopedEnvSource scoped(env);
    auto limits = http::ConnectionLimits::from_env();
    EXPECT_EQ(limits.header_timeout.count(), c.expected_ms) << c.value.value_or("<unset>");
    EXPECT_EQ(limits.body_timeout.count(), c.expected_ms) << c.value.value_or("<unset>");
    // Not a 64-bit number: the default.
    EXPECT_EQ(limits.idle_timeout, std::chrono::minutes(3));
  }
  util::MapEnv huge{{"TARNWELL_HTTP_IDLE_TIMEOUT_SECS", "18446744073709551615"}};
  util::ScopedEnvSource scoped(huge);
  // Far beyond any real wait, and no overflow on the way there.
  EXPECT_GT(http::ConnectionLimits::from_env().idle_timeout, std::chrono::hours(24 * 365));
}

}  // namespace
}  // namespace tarnwell::server
