#include <zlib.h>

#include <chrono>
#include <cmath>

#include "env.hpp"
#include "http/service.hpp"
#include "observability/log.hpp"
#include "observability/metrics.hpp"

namespace tarnwell::server::http {
namespace {
constexpr const char* kServerTarget = "tarnwell_server";
constexpr const char* kTraceTarget = "tarnwell_server::http::trace";
constexpr const char* kAllowMethods = "GET,POST,DELETE,OPTIONS";
constexpr const char* kAllowHeaders = "content-type,accept,authorization,x-tarnwell-token";
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr const char* kRequestsTotal = "tarnwell_http_requests_total";
constexpr const char* kInFlight = "tarnwell_http_requests_in_flight";
constexpr const char* kDuration = "tarnwell_http_request_duration_seconds";

bool printable_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void append_vary(Headers& h, std::string_view value) {
  for (auto& [k, v] : h)
    if (k == "vary") {
      v += ", ";
      v += value;
      return;
    }
  h.emplace_back("vary", std::string(value));
}
}  // namespace

CorsPolicy CorsPolicy::from_values(const std::optional<std::string>& origins,
                                   const std::optional<std::string>& allow_wildcard) {
  CorsPolicy p;
  if (!origins || origins->empty()) {
    p.origins = {"http://localhost:3000", "http://localhost:5173", "http://127.0.0.1:3000",
                 "http://127.0.0.1:5173"};
    return p;
  }
  if (*origins == "*") {
    if (is_one_or_true(allow_wildcard)) {
      observability::warn(kServerTarget,
                          "CORS wildcard '*' is ENABLED. For a PII-handling application this is strongly "
                          "discouraged.");
      p.wildcard = true;
    } else {
      observability::error(kServerTarget,
                           "CORS wildcard '*' requested but TARNWELL_ALLOW_WILDCARD_CORS is not set to '1'. "
                           "Falling back to localhost-only origins.");
      p.origins = {"http://localhost:3000", "http://127.0.0.1:3000"};
    }
    return p;
  }
  std::string_view rest = *origins;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view piece = trim_unicode_ws(rest.substr(0, comma));
    // A "*" inside a list is not the wildcard; it is an entry no origin equals.
    if (printable_header_value(piece)) p.origins.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return p;
}

CorsPolicy CorsPolicy::from_env() {
  auto origins = env_var("TARNWELL_CORS_ORIGINS");
  std::optional<std::string> wildcard;
  if (origins && *origins == "*") wildcard = env_var("TARNWELL_ALLOW_WILDCARD_CORS");
  return from_values(origins, wildcard);
}

bool CorsPolicy::allows(std::string_view origin) const {
  if (wildcard) return true;
  for (const auto& o : origins)
    if (!o.empty() && o == origin) return true;
  return false;
}

Middleware cors(CorsPolicy policy) {
  auto shared = std::make_shared<const CorsPolicy>(std::move(policy));
  return [shared](Handler next) -> Handler {
    return [shared, next](Request& req) -> boost::asio::awaitable<Response> {
      const std::string* origin = find_header(req.headers, "origin");
      auto add_origin = [&](Headers& h) {
        if (shared->wildcard) {
          set_header(h, "access-control-allow-origin", "*");
        } else if (origin && shared->allows(*origin)) {
          set_header(h, "access-control-allow-origin", *origin);
          set_header(h, "access-control-allow-credentials", "true");
        }
      };
      if (req.method == "OPTIONS" && find_header(req.headers, "access-control-request-method")) {
        Response res = Response::empty(200);
        add_origin(res.headers);
        res.headers.emplace_back("access-control-allow-methods", kAllowMethods);
        res.headers.emplace_back("access-control-allow-headers", kAllowHeaders);
        append_vary(res.headers, kVary);
        co_return res;
      }
      Response res = co_await next(req);
      add_origin(res.headers);
      append_vary(res.headers, kVary);
      co_return res;
    };
  };
}

Middleware security_headers() {
  return [](Handler next) -> Handler {
    return [next](Request& req) -> boost::asio::awaitable<Response> {
      Response res = co_await next(req);
      set_header(res.headers, "x-content-type-options", "nosniff");
      set_header(res.headers, "x-frame-options", "DENY");
      set_header(res.headers, "referrer-policy", "no-referrer");
      set_header(res.headers, "content-security-policy",
                 "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
                 "data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
      set_header(res.headers, "permissions-policy", "camera=(), microphone=(), geolocation=(), payment=()");
      co_return res;
    };
  };
}

Middleware request_id_assignment() {
  return [](Handler next) -> Handler {
    return [next](Request& req) -> boost::asio::awaitable<Response> {
      if (!find_header(req.headers, "x-request-id")) req.headers.emplace_back("x-request-id", new_uuid_v4());
      co_return co_await next(req);
    };
  };
}

Middleware request_id_propagation() {
  return [](Handler next) -> Handler {
    return [next](Request& req) -> boost::asio::awaitable<Response> {
      std::optional<std::string> id;
      if (auto* v = find_header(req.headers, "x-request-id")) id = *v;
      Response res = co_await next(req);
      if (id && !find_header(res.headers, "x-request-id")) res.headers.emplace_back("x-request-id", *id);
      co_return res;
    };
  };
}

Middleware request_trace() {
  return [](Handler next) -> Handler {
    return [next](Request& req) -> boost::asio::awaitable<Response> {
      auto start = std::chrono::steady_clock::now();
      observability::Fields span{{"method", req.method}, {"uri", req.target}, {"version", req.version}};
      if (observability::log_enabled(observability::Level::Debug, kTraceTarget))
        observability::debug(kTraceTarget, "started processing request", span);
      Response res = co_await next(req);
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      observability::Fields f = span;
      f.emplace_back("status", std::to_string(res.status));
      f.emplace_back("latency", std::to_string(ms.count()) + " ms");
      if (observability::log_enabled(observability::Level::Debug, kTraceTarget))
        observability::debug(kTraceTarget, "finished processing request", f);
      if (res.status >= 500) observability::error(kTraceTarget, "response failed", f);
      co_return res;
    };
  };
}

void install_http_metrics() {
  auto& m = observability::metrics();
  m.describe(kRequestsTotal, "HTTP requests answered");
  m.describe(kInFlight, "HTTP requests being answered");
  m.describe(kDuration, "HTTP request duration in seconds");
  m.set_buckets(kDuration, {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  m.describe("tarnwell_invoke_total", "Commands run through the invoke route");
  m.describe("tarnwell_invoke_seconds", "Time commands took to run, in seconds");
  m.describe("tarnwell_invoke_unknown_total", "Invoke requests naming no registered command");
}

Middleware http_metrics() {
  return [](Handler next) -> Handler {
    return [next](Request& req) -> boost::asio::awaitable<Response> {
      auto& m = observability::metrics();
      std::string route = req.route.empty() ? kUnmatchedRoute : req.route;
      // Methods outside the standard set share one label value, like routes.
      static const char* known[] = {"GET",     "HEAD",  "POST",    "PUT",  "DELETE",
                                    "OPTIONS", "PATCH", "CONNECT", "TRACE"};
      std::string method = "other";
      for (const char* k : known)
        if (req.method == k) method = k;
      observability::Labels inflight{{"method", method}, {"route", route}};
      m.gauge_add(kInFlight, inflight, 1);
      auto start = std::chrono::steady_clock::now();
      Response res = co_await next(req);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      m.gauge_add(kInFlight, inflight, -1);
      observability::Labels l{{"method", method}, {"route", route}, {"status", std::to_string(res.status)}};
      m.counter_inc(kRequestsTotal, l);
      m.observe(kDuration, l, secs);
      co_return res;
    };
  };
}

namespace {
// Quality of a coding in an Accept-Encoding value; -1 when not listed.
double coding_quality(std::string_view header, std::string_view coding) {
  double star = -1, exact = -1;
  std::size_t pos = 0;
  while (pos <= header.size()) {
    std::size_t comma = header.find(',', pos);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view item = trim_ascii(header.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    std::size_t semi = item.find(';');
    std::string name = ascii_lower(trim_ascii(item.substr(0, semi)));
    double q = 1.0;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      std::size_t qp = params.find("q=");
      if (qp != std::string_view::npos) {
        std::string qs(trim_ascii(params.substr(qp + 2)));
        char* end = nullptr;
        q = std::strtod(qs.c_str(), &end);
        if (end == qs.c_str() || !std::isfinite(q)) q = 0;
      }
    }
    if (name == coding) exact = q;
    if (name == "*") star = q;
  }
  return exact >= 0 ? exact : star;
}

bool deflate_into(const std::string& in, std::string& out, bool gzip) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return false;
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}
}  // namespace

void compress_response(const Request& req, Response& res) {
  if (res.stream || req.method == "HEAD" || res.status == 204 || res.status == 304) return;
  if (find_header(res.headers, "content-encoding")) return;
  const std::string* ct = find_header(res.headers, "content-type");
  std::string type = ct ? ascii_lower(*ct) : "";
  if (type.starts_with("application/grpc") || type.starts_with("text/event-stream")) return;
  if (type.starts_with("image/") && !type.starts_with("image/svg+xml")) return;
  append_vary(res.headers, "accept-encoding");
  if (res.body.size() < 32) return;
  const std::string* ae = find_header(req.headers, "accept-encoding");
  if (!ae) return;
  double gz = coding_quality(*ae, "gzip"), df = coding_quality(*ae, "deflate");
  bool use_gzip;
  if (gz > 0 && gz >= df)
    use_gzip = true;
  else if (df > 0)
    use_gzip = false;
  else
    return;
  std::string out;
  if (!deflate_into(res.body, out, use_gzip)) return;
  res.body = std::move(out);
  set_header(res.headers, "content-encoding", use_gzip ? "gzip" : "deflate");
}

Middleware compression() {
  return [](Handler next) -> Handler {
    return [next](Request& req) -> boost::asio::awaitable<Response> {
      Response res = co_await next(req);
      compress_response(req, res);
      co_return res;
    };
  };
}

}  // namespace tarnwell::server::http
