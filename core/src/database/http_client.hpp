#pragma once
// The one outbound HTTP client of the server (web-API data sources, and any
// other service the server calls), on libcurl with OpenSSL.
//
// A client keeps one connection cache that every request made through it
// shares, also from several threads at once. It follows no redirect (a 3xx is
// handed back like any other answer, so a credential never travels to a
// second address), refuses header values holding control characters other
// than tab, and sends the request path exactly as built (no dot-segment
// removal). TLS always verifies the peer and its host name.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/error.hpp"
#include "util/result.hpp"

namespace tarnwell::database {

struct HttpRequest {
  std::string method = "GET";  // GET or POST
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the body when present (also when empty).
  std::optional<std::string> body;
  // Reads the body only for a status in 200..299: any other answer comes
  // back with its status and an empty body, however long it would have been.
  bool body_only_on_success = false;
};

struct HttpResponse {
  long status = 0;
  // The Content-Type header, empty when the answer has none.
  std::string content_type;
  // The body bytes as received.
  std::string body;
};

// Why a request produced no complete answer. `after_status` is true when the
// status line had arrived and the body then failed (a timeout or a dropped
// connection while reading it); `message` is the client's error text and
// never holds a header value or the body.
struct HttpFailure {
  bool after_status = false;
  long status = 0;
  std::string message;
};

struct HttpLimits;

class HttpClient {
 public:
  struct Settings {
    std::chrono::seconds connect_timeout;
    std::chrono::seconds request_timeout;
  };

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the whole answer, whatever its status.
  // Blocks the calling thread; thread-safe.
  Result<HttpResponse, HttpFailure> send(const HttpRequest& request) const;

  const Settings& settings() const { return settings_; }

 private:
  friend Result<std::shared_ptr<HttpClient>, DatabaseError> create_http_client(std::uint64_t timeout_seconds);
  friend Result<std::shared_ptr<HttpClient>, std::string> create_http_client(const HttpLimits& limits);
  struct Shared;
  explicit HttpClient(Settings settings);
  static Status init_shared(HttpClient& client);

  Settings settings_;
  // What send() applies; zero connect means no limit beyond the whole one.
  std::chrono::milliseconds connect_limit_{0};
  std::chrono::milliseconds request_limit_{0};
  std::size_t max_body_bytes_ = 0;
  std::unique_ptr<Shared> shared_;
};

// Exact limits for a client whose caller fixes them.
struct HttpLimits {
  // From the start of connecting until the whole body is read. Zero fails
  // every request at once with the client's time-limit error (libcurl alone
  // would read 0 as no limit).
  std::chrono::milliseconds request_timeout{0};
  // Zero: no connect limit of its own.
  std::chrono::milliseconds connect_timeout{0};
  // A longer body fails the request with "response body exceeds {size}";
  // zero: no cap.
  std::size_t max_body_bytes = 0;
};

// The error is the client's own text, without a prefix.
Result<std::shared_ptr<HttpClient>, std::string> create_http_client(const HttpLimits& limits);

// The client every web-API connector builds in connect. Connect timeout: the
// given seconds clamped to 1..30; whole-request timeout: the larger of the
// given seconds and 5; answers longer than http_answer_max_bytes() fail with
// "response body exceeds {size}". Fails with ConnectionFailed "Failed to
// create HTTP client: {}".
Result<std::shared_ptr<HttpClient>, DatabaseError> create_http_client(std::uint64_t timeout_seconds);

inline constexpr const char* kHttpAnswerMaxBytesVariable = "TARNWELL_HTTP_ANSWER_MAX_BYTES";
inline constexpr std::size_t kDefaultHttpAnswerMaxBytes = std::size_t{256} * 1024 * 1024;

// The longest answer body a web-API source may send: the setting, at least
// 1, else 256 MiB. Read each time a client is built.
std::size_t http_answer_max_bytes();

// True when `host` (as a URL parser gives it, IPv6 in brackets) is
// "localhost" in any case, an IPv4 address in 127.0.0.0/8, ::1 or an
// IPv4-mapped 127.x address.
bool is_loopback_host(std::string_view host);

// Whether `url` is https, or http whose parsed host is_loopback_host; nullopt
// when it does not parse. Looks at what libcurl would connect to, so
// user-info ("http://127.0.0.1@elsewhere/") or a host that merely starts with
// "127." does not pass.
std::optional<bool> parsed_https_or_loopback_http(std::string_view url);
// The same, with a URL that does not parse counted as false.
bool https_or_loopback_http(std::string_view url);

// The timeouts create_http_client derives from a timeout in seconds.
HttpClient::Settings http_client_settings(std::uint64_t timeout_seconds);

// "404 Not Found"; "599 <unknown status code>" for a status without a
// standard reason phrase.
std::string http_status_text(long status);

// True when the status is in 200..299.
inline bool http_success(long status) { return status >= 200 && status <= 299; }

// The body as UTF-8 text, decoded by the charset of `content_type` (UTF-8
// when none is named or the name is unknown); bytes that do not decode are
// replaced by U+FFFD.
std::string http_body_text(const HttpResponse& response);
// As http_body_text, except that a byte-order mark at the start (UTF-8,
// UTF-16LE, UTF-16BE) names the charset in place of the Content-Type; the
// mark itself is not part of the text.
std::string http_body_text_bom_first(const HttpResponse& response);

// Test-only trust: an extra CA file trusted in place of the system roots, and
// hosts whose port 443 is reached on a loopback port instead. Only code
// linked into a test program calls this; no setting of the server reaches it.
// Clients built afterwards use it.
struct HttpTestTrust {
  std::string ca_file;
  std::map<std::string, std::uint16_t> loopback_443;
};
void set_http_test_trust(std::optional<HttpTestTrust> trust);

}  // namespace tarnwell::database
