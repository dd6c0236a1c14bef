#include "auth.hpp"

#include "dispatch.hpp"
#include "env.hpp"
#include "state.hpp"

namespace tarnwell::server {
namespace {
bool usable_header_bytes(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}
std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

bool token_matches(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < presented.size(); ++i)
    acc |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  return acc == 0;
}

namespace {
// presented_token without the copy; the view points into the request.
std::string_view presented_token_view(const http::Request& req, bool& from_cookie) {
  from_cookie = false;
  if (const std::string* h = http::find_header(req.headers, kTokenHeader))
    if (!h->empty() && usable_header_bytes(*h)) return *h;
  from_cookie = true;
  const std::string* cookie = http::find_header(req.headers, "cookie");
  if (!cookie || !usable_header_bytes(*cookie)) return {};
  std::string_view rest = *cookie;
  constexpr std::string_view prefix = "tarnwell_token=";
  while (true) {
    std::size_t semi = rest.find(';');
    std::string_view piece = trim_blank(rest.substr(0, semi));
    if (piece.starts_with(prefix)) return piece.substr(prefix.size());
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return {};
}

boost::asio::awaitable<http::Response> answer_now(http::Response res) { co_return res; }
}  // namespace

std::string presented_token(const http::Request& req, bool& from_cookie) {
  return std::string(presented_token_view(req, from_cookie));
}

std::string session_cookie(std::string_view token, std::uint64_t lifetime) {
  auto v = env_var("TARNWELL_COOKIE_SECURE");
  bool secure = !(v && (*v == "0" || iequals_ascii(*v, "false")));
  std::string out = "tarnwell_token=";
  out += token;
  out += "; Path=/; HttpOnly; SameSite=Strict; Max-Age=";
  out += std::to_string(lifetime);
  if (secure) out += "; Secure";
  return out;
}

http::Middleware require_api_token(std::shared_ptr<AppState> state) {
  return [state](http::Handler next) -> http::Handler {
    // Not a coroutine itself: an admitted request goes straight to the
    // route's own frame instead of through one more per request.
    return [state, next](http::Request& req) -> boost::asio::awaitable<http::Response> {
      bool from_cookie = false;
      std::string_view token = presented_token_view(req, from_cookie);
      if (!token_matches(token, state->api_token)) return answer_now(http::Response::empty(401));
      req.authenticated_by_cookie = from_cookie;
      return next(req);
    };
  };
}

namespace {
// Shared by login: the router's answers for a body it cannot take.
std::optional<http::Response> refuse_body(const http::Request& req, bool content_type_required) {
  const std::string* ct = http::find_header(req.headers, "content-type");
  if ((!ct && content_type_required) || (ct && !is_json_content_type(*ct)))
    return http::Response::text(415, kExpectJson);
  if (req.body_too_large)
    return http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
  return std::nullopt;
}
}  // namespace

http::Handler auth_login(std::shared_ptr<AppState> state) {
  return [state](http::Request& req) -> boost::asio::awaitable<http::Response> {
    if (auto refused = refuse_body(req, true)) co_return std::move(*refused);
    auto doc = parse_json_body(req.body);
    if (!doc) co_return http::Response::text(400, doc.error());
    const nlohmann::json& d = *doc;
    static const std::string required = "token required";
    static const std::string invalid = "invalid token";
    if (!d.is_object()) co_return reply_envelope(false, nullptr, &required);
    auto it = d.find("token");
    if (it == d.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      co_return reply_envelope(false, nullptr, &required);
    const std::string& token = it->get_ref<const std::string&>();
    if (!token_matches(token, state->api_token)) {
      http::Response r = reply_envelope(false, nullptr, &invalid);
      r.status = 401;
      co_return r;
    }
    http::Response r = reply_envelope(true, nlohmann::json{{"ok", true}}, nullptr);
    // A token with control bytes cannot travel in a header; answer without a cookie.
    for (unsigned char c : token)
      if ((c < 0x20 && c != '\t') || c == 0x7F) co_return r;
    http::set_header(r.headers, "set-cookie", session_cookie(token, kLoginCookieLifetime));
    co_return r;
  };
}

http::Handler auth_logout() {
  return [](http::Request&) -> boost::asio::awaitable<http::Response> {
    http::Response r = reply_envelope(true, nlohmann::json{{"ok", true}}, nullptr);
    http::set_header(r.headers, "set-cookie", session_cookie("", 0));
    co_return r;
  };
}

http::Handler auth_whoami() {
  return [](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return reply_envelope(true, nlohmann::json{{"subject", "operator"}}, nullptr);
  };
}

}  // namespace tarnwell::server
