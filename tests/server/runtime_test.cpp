#include "http/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <latch>
#include <map>
#include <thread>

#include "http/server.hpp"
#include "server_test_support.hpp"

namespace tarnwell::server {
namespace {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kContexts = 4;

// A listener on a loopback port over a runtime of kContexts contexts, each
// run by one thread, as start-up builds it.
struct RuntimeServer {
  explicit RuntimeServer(http::Handler handler) : server(runtime.contexts(), std::move(handler)) {
    EXPECT_TRUE(server.bind({asio::ip::make_address("127.0.0.1"), 0}).ok());
    served = asio::co_spawn(runtime.context(0), server.serve(std::chrono::seconds(5)), asio::use_future);
    runner = std::thread([this] { runtime.run(); });
  }
  ~RuntimeServer() {
    drain();
    runtime.stop();
    runner.join();
  }
  void drain() {
    if (drained) return;
    drained = true;
    if (state) state->drain.begin();
    server.drain();
    served.wait();
  }
  unsigned short port() const { return server.local_endpoint().port(); }

  // The context whose thread is running the caller; kContexts when none.
  std::size_t current_context() {
    for (std::size_t i = 0; i < kContexts; ++i)
      if (runtime.context(i).get_executor().running_in_this_thread()) return i;
    return kContexts;
  }

  std::shared_ptr<AppState> state;
  http::NetworkRuntime runtime{kContexts};
  http::HttpServer server;
  std::future<Status> served;
  std::thread runner;
  bool drained = false;
};

// A blocking client connection; reads give up after 20 s so a fault fails
// the test instead of hanging it.
struct Client {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  boost::beast::flat_buffer buf;

  explicit Client(unsigned short port) {
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& target,
            std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    for (auto& [k, v] : headers) req.set(k, v);
    bhttp::write(socket, req);
  }
  bhttp::response<bhttp::string_body> receive() {
    bhttp::response<bhttp::string_body> res;
    boost::system::error_code ec;
    bhttp::read(socket, buf, res, ec);
    EXPECT_FALSE(ec) << ec.message();
    return res;
  }
  bhttp::response<bhttp::string_body> get(const std::string& target) {
    send(target);
    return receive();
  }
  // True when the server has closed the connection (a read finds its end).
  bool closed_by_server() {
    char c;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
};

// Connections are handed to the contexts in turn and stay on theirs: every
// request of a connection, and the resumption after a hop to the blocking
// pool, run on the connection's own context, and each answer reaches the
// connection that asked.
TEST(NetworkRuntime, ConnectionsSpreadOverTheContextsAndStayOnTheirOwn) {
  BlockingPool pool{3};
  RuntimeServer* self = nullptr;
  RuntimeServer live([&](http::Request& req) -> asio::awaitable<http::Response> {
    std::size_t before = self->current_context();
    auto work = [] { return std::this_thread::get_id(); };
    auto worker = co_await pool.run(work);
    std::size_t after = self->current_context();
    bool ok = worker != std::this_thread::get_id() && before == after;
    co_return http::Response::text(200, req.target + " " + std::to_string(before) + (ok ? " ok" : " moved"));
  });
  self = &live;

  constexpr std::size_t kConnections = 4 * kContexts;
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<Client>(live.port()));
  std::map<std::string, int> per_context;
  std::vector<std::string> first(kConnections);
  for (int round = 0; round < 3; ++round) {
    // Every connection has a request in flight at once.
    for (std::size_t i = 0; i < kConnections; ++i)
      clients[i]->send("/c" + std::to_string(i) + "/r" + std::to_string(round));
    for (std::size_t i = 0; i < kConnections; ++i) {
      auto res = clients[i]->receive();
      std::string prefix = "/c" + std::to_string(i) + "/r" + std::to_string(round) + " ";
      ASSERT_TRUE(res.body().starts_with(prefix)) << res.body();
      ASSERT_TRUE(res.body().ends_with(" ok")) << res.body();
      std::string ctx = res.body().substr(prefix.size(), res.body().size() - prefix.size() - 3);
      if (round == 0) {
        ++per_context[ctx];
        first[i] = ctx;
      }
      EXPECT_EQ(first[i], ctx) << "connection " << i << " changed context";
    }
  }
  ASSERT_EQ(per_context.size(), kContexts);
  for (auto& [ctx, n] : per_context) EXPECT_EQ(n, 4) << "context " << ctx;
}

// HTTP/2 with prior knowledge on the same port, on connections that are not
// on the listener's context.
TEST(NetworkRuntime, Http2WorksOnEveryContext) {
  RuntimeServer live([](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::Response::text(200, req.version + " " + req.target + "\n");
  });
  // Occupy the listener's context so curl's connections land on the others.
  Client hold(live.port());
  std::string base = "http://127.0.0.1:" + std::to_string(live.port());
  for (std::size_t i = 1; i < kContexts; ++i) {
    std::string target = "/on-" + std::to_string(i);
    std::string cmd = "curl -s -m 10 --http2-prior-knowledge " + base + target + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    EXPECT_EQ(out, "HTTP/2.0 " + target + "\n");
  }
}

// Draining with event streams open on every context, an idle keep-alive
// connection and a request still being answered: the streams end, the request
// gets its answer, and serving completes with no connection left.
TEST(NetworkRuntime, DrainEndsStreamsOnEveryContextAndCompletes) {
  BlockingPool pool{2};
  auto state = testing::make_state("tok");
  http::Handler router = http::build_router(state, pool, http::RouterOptions{});
  std::latch started{1}, release{1};
  RuntimeServer live([&](http::Request& req) -> asio::awaitable<http::Response> {
    if (req.path == "/slow") {
      auto work = [&] {
        started.count_down();
        release.wait();
        return 0;
      };
      co_await pool.run(work);
      co_return http::Response::text(200, "slow done");
    }
    co_return co_await router(req);
  });
  live.state = state;

  constexpr std::size_t kStreams = 2 * kContexts;
  std::vector<std::unique_ptr<Client>> streams;
  for (std::size_t i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<Client>(live.port()));
    streams.back()->send("/api/v1/events", {{"x-tarnwell-token", "tok"}});
  }
  Client idle(live.port());
  EXPECT_EQ(idle.get("/health").result_int(), 200u);
  Client slow(live.port());
  slow.send("/slow");
  started.wait();
  // Every stream has subscribed once its response head has arrived.
  std::vector<std::unique_ptr<bhttp::response_parser<bhttp::string_body>>> parsers;
  for (auto& s : streams) {
    parsers.push_back(std::make_unique<bhttp::response_parser<bhttp::string_body>>());
    boost::system::error_code ec;
    bhttp::read_header(s->socket, s->buf, *parsers.back(), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(parsers.back()->get().result_int(), 200u);
  }
  state->events.send(ServerEvent{ServerEvent::Kind::SchedulerTrigger, {{"n", 1}}});
  const std::string event = "event: scheduler-trigger\ndata: {\"n\":1}\n\n";
  for (std::size_t i = 0; i < kStreams; ++i) {
    while (parsers[i]->get().body().size() < event.size()) {
      boost::system::error_code ec;
      bhttp::read_some(streams[i]->socket, streams[i]->buf, *parsers[i], ec);
      ASSERT_FALSE(ec) << "stream " << i << ": " << ec.message();
    }
  }

  std::thread drainer([&] { live.drain(); });
  for (std::size_t i = 0; i < kStreams; ++i) {
    boost::system::error_code ec;
    bhttp::read(streams[i]->socket, streams[i]->buf, *parsers[i], ec);
    EXPECT_FALSE(ec) << "stream " << i << ": " << ec.message();
    EXPECT_EQ(parsers[i]->get().body(), event) << i;
  }
  release.count_down();
  auto res = slow.receive();
  EXPECT_EQ(res.body(), "slow done");
  drainer.join();
  EXPECT_EQ(live.server.open_connections(), 0u);
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(slow.closed_by_server());
  for (auto& s : streams) EXPECT_TRUE(s->closed_by_server());
}

// stop() ends run() from any thread, also one of the runtime's own.
TEST(NetworkRuntime, StopFromOneOfItsContextsEndsRun) {
  http::NetworkRuntime runtime{3};
  std::atomic<int> ran{0};
  for (std::size_t i = 0; i < runtime.size(); ++i) asio::post(runtime.context(i), [&] { ++ran; });
  asio::post(runtime.context(2), [&] {
    while (ran.load() < 3) std::this_thread::yield();
    runtime.stop();
  });
  runtime.run();
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace tarnwell::server
