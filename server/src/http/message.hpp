#pragma once
// The protocol-neutral request and response that both transports produce and
// consume, so routing, middleware and handlers never see HTTP/1 or HTTP/2.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::server::http {

// Header names are stored lower-cased; order and repeats are kept.
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string ascii_lower(std::string_view s);
const std::string* find_header(const Headers& headers, std::string_view lower_name);
void set_header(Headers& headers, std::string_view lower_name, std::string value);
void remove_header(Headers& headers, std::string_view lower_name);

struct Request;

// The most a request body may hold unless its route sets a lower limit.
inline constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;

// A body the transport has not read yet. The transport reads a request's body
// only when a handler asks for it, so a request refused from its head (a
// missing token) never has its body taken in.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills req.body, or sets req.body_too_large without keeping the bytes.
  // False when the client went away or stalled before the body was complete.
  virtual boost::asio::awaitable<bool> read(Request& req) = 0;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query as sent
  std::string path;    // raw (still percent-encoded) path
  std::string query;   // raw query without '?', empty when absent
  bool has_query = false;
  std::string version;  // "HTTP/1.1", "HTTP/2.0"
  Headers headers;
  std::string body;
  // Set while the body is still with the transport; read_body() takes it.
  BodySource* body_source = nullptr;
  // The transport saw a body larger than the limit and did not keep it.
  bool body_too_large = false;
  // The most of the body the transport takes in; a route may lower it
  // before the body is read.
  std::size_t body_limit = kBodyLimit;
  // Filled by the token check: admitted through the login cookie alone.
  bool authenticated_by_cookie = false;
  // Filled by the router: template of the matched route, empty when none.
  std::string route;
  // Filled by the router: the raw text of the route's one path parameter.
  std::string route_param;
};

// Reads the body the transport still holds, if any; false when that failed.
boost::asio::awaitable<bool> read_body(Request& req);

// A response body produced piece by piece (server-sent events). next() is
// always awaited from a coroutine running on the connection's strand; it
// yields the next piece to write, or nullopt once the body has ended.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // Asked once next() has given nullopt: true when the body broke off rather
  // than ended, so the transport aborts the response instead of finishing it
  // as if it were whole.
  virtual bool failed() const { return false; }
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<BodyStream> stream;  // set for a streamed body; then body is unused
  // A streamed body that the compression layer may encode like a whole one
  // (replies written as they are read; never event streams).
  bool compressible_stream = false;

  static Response text(unsigned status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response json(unsigned status, std::string body);
  static Response empty(unsigned status);
};

}  // namespace tarnwell::server::http
