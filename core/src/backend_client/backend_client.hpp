#pragma once
// The client of the maker's backend service, which e-mails rendered reports.
// Each request builds a client of its own (20 s for the whole exchange,
// user agent "tarnwell/0.1.0"). The base address is read at each use; it
// must be https unless its host is loopback, so a bearer token never crosses
// the network in clear. No function here logs, and no failure text holds a
// token.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/http_client.hpp"
#include "util/result.hpp"

namespace tarnwell::backend_client {

inline constexpr std::string_view kBackendAccessTokenSecretId = "tarnwell_backend_access_token";
inline constexpr std::string_view kBackendRefreshTokenSecretId = "tarnwell_backend_refresh_token";
inline constexpr std::string_view kDefaultBackendUrl = "https://backend.tarnwell.invalid";

// The answer of the send request; other members are ignored.
struct MessageResponse {
  std::string message;
};

// The answer of the refresh request; both members required.
struct RefreshTokenResponse {
  std::string access_token;
  std::string refresh_token;
};

// TARNWELL_BACKEND_URL verbatim when set and not blank, else the built-in
// address.
std::string backend_base_url();

// The longest answer the backend may send; a longer one fails the request
// with "response body exceeds 16 MiB".
inline constexpr std::size_t kMaxBackendAnswerBytes = std::size_t{16} * 1024 * 1024;

// A fresh client; "HTTP client init failed: {}" when it cannot be built.
Result<std::shared_ptr<database::HttpClient>> backend_http_client();

// Why a send produced no message. `unauthorized` is true only for an answer
// with status 401.
struct SendFailure {
  std::string text;
  bool unauthorized = false;
};

// Posts {"session_id","html_report"} to "{base}/reports/email" with the
// access token as bearer; the answer's `message`, or the failure text.
Result<std::string, SendFailure> send_report(std::string_view access_token, std::string_view session_id,
                                             std::string_view html_report);

// Posts {"refresh_token"} to "{base}/auth/refresh" without Authorization;
// the new pair when the answer is 2xx and a complete RefreshTokenResponse.
// The error says why, for tests only: callers show one fixed text.
Result<RefreshTokenResponse> refresh_tokens(std::string_view refresh_token);

// The text of a non-2xx answer: "{code} {reason}", followed by ": " and the
// `error.message` of a JSON body, or by the whole body when that is not
// there and the body is not empty. The body is decoded by a leading
// byte-order mark, else by the Content-Type charset, else as UTF-8; bad
// bytes become U+FFFD.
std::string read_backend_error(const database::HttpResponse& response);

// The whole-request limit of backend clients (nullopt: the 20 s). Tests only.
void set_backend_time_limit_for_tests(std::optional<std::chrono::milliseconds> limit);

}  // namespace tarnwell::backend_client
