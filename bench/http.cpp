// The in-process cost of one request through the router and the whole
// middleware stack, next to the bare handler, for /health and for a cheap
// command through the invoke route. Throughput over real sockets, compared
// against nginx, is measured by bench/http_wrk.sh.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "blocking_pool.hpp"
#include "http/probes.hpp"
#include "http/service.hpp"
#include "state.hpp"

namespace {
using namespace tarnwell::server;

class NullStore final : public StorePort {
 public:
  std::string path() const override { return "/bench/tarnwell.db"; }
  tarnwell::Status probe() override { return {}; }
};

boost::asio::awaitable<http::Response> drive(const http::Handler* h, http::Request req) {
  co_return co_await (*h)(req);
}

void run_requests(benchmark::State& st, const http::Handler& h, const http::Request& proto) {
  boost::asio::io_context ioc;
  for (auto _ : st) {
    auto fut = boost::asio::co_spawn(ioc, drive(&h, proto), boost::asio::use_future);
    ioc.restart();
    ioc.run();
    benchmark::DoNotOptimize(fut.get());
  }
}

http::Request req(std::string method, std::string path, bool gzip = true) {
  http::Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = path;
  r.version = "HTTP/1.1";
  r.headers = {{"x-tarnwell-token", "bench"}};
  if (gzip) r.headers.emplace_back("accept-encoding", "gzip");
  return r;
}

struct Fixture {
  std::shared_ptr<AppState> state =
      std::make_shared<AppState>("bench", nullptr, std::make_unique<NullStore>(), AppStateOptions{});
  BlockingPool pool{4};
  http::Handler router = http::build_router(state, pool, http::RouterOptions{});
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_HealthBareHandler(benchmark::State& st) { run_requests(st, http::health(), req("GET", "/health")); }
void BM_HealthThroughStack(benchmark::State& st) {
  run_requests(st, fixture().router, req("GET", "/health"));
}
void BM_InvokeThroughStack(benchmark::State& st) {
  run_requests(st, fixture().router, req("POST", "/api/v1/invoke/get_offline_mode"));
}
void BM_HealthThroughStackNoGzip(benchmark::State& st) {
  run_requests(st, fixture().router, req("GET", "/health", false));
}
BENCHMARK(BM_HealthBareHandler);
BENCHMARK(BM_HealthThroughStackNoGzip);
BENCHMARK(BM_HealthThroughStack);
BENCHMARK(BM_InvokeThroughStack);
}  // namespace

BENCHMARK_MAIN();
