#include "http/probes.hpp"

#include <chrono>

#include "blocking_pool.hpp"
#include "dispatch.hpp"
#include "observability/metrics.hpp"
#include "state.hpp"
#include "version.hpp"

namespace tarnwell::server::http {

nlohmann::json health_body() { return {{"status", "healthy"}, {"version", kServerVersion}}; }

std::pair<nlohmann::json, bool> readiness_body(AppState& state) {
  auto start = std::chrono::steady_clock::now();
  bool ok = state.store().probe().ok();
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  nlohmann::json body = {{"active_sessions", state.session_channels.size()},
                         {"session_channel_capacity", state.session_channel_capacity},
                         {"status", ok ? "ready" : "not_ready"},
                         {"storage", ok ? "available" : "unavailable"},
                         {"storage_probe_ms", static_cast<std::uint64_t>(ms)},
                         {"version", kServerVersion}};
  return {body, ok};
}

Handler health() {
  return [](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::json(200, dump_compact(health_body()));
  };
}

Handler readiness(std::shared_ptr<AppState> state, BlockingPool& pool) {
  BlockingPool* p = &pool;
  return [state, p](Request&) -> boost::asio::awaitable<Response> {
    // Waiting for the store lock must not hold a network thread.
    auto work = [&state] { return readiness_body(*state); };
    auto [body, ok] = co_await p->run(work);
    co_return Response::json(ok ? 200 : 503, dump_compact(body));
  };
}

Handler metrics_page() {
  return [](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::text(200, observability::metrics().render_prometheus());
  };
}

const std::string& index_html() {
  static const std::string page = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Tarnwell Server</title>
<style>
body{margin:0;min-height:100vh;display:grid;place-items:center;background:#061f18;color:#f8fafc;font-family:Inter,ui-sans-serif,system-ui,sans-serif}
main{width:min(880px,calc(100vw - 40px));border:1px solid rgba(255,255,255,.18);border-radius:20px;padding:40px;background:linear-gradient(135deg,rgba(15,118,110,.45),rgba(6,31,24,.92))}
h1{margin:0 0 14px;font-size:clamp(34px,5vw,60px)}
p{color:#dbeafe;line-height:1.65}
code{background:rgba(255,255,255,.12);border:1px solid rgba(255,255,255,.16);border-radius:8px;padding:3px 7px;color:#ccfbf1}
</style>
</head>
<body>
<main>
<p style="color:#99f6e4;font-weight:800;letter-spacing:.18em;text-transform:uppercase;font-size:12px;margin:0 0 14px">Tarnwell Linux Service</p>
<h1>Server is running</h1>
<p>Set <code>TARNWELL_WEB_DIR</code> to the React build directory to mount the full management UI. Until then this fallback page is served.</p>
<p>API endpoints: <code>GET /health</code> · <code>GET /readyz</code> · <code>POST /api/v1/invoke/&lt;cmd&gt;</code> · <code>GET /api/v1/events</code>. All protected endpoints require the <code>x-tarnwell-token</code> header.</p>
</main>
</body>
</html>
)";
  return page;
}

Response index_page() { return Response::text(200, index_html(), "text/html; charset=utf-8"); }

}  // namespace tarnwell::server::http
