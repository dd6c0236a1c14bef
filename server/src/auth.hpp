#pragma once
// The API token check of the protected routes and the login cookie.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/service.hpp"

namespace tarnwell::server {

inline constexpr const char* kTokenHeader = "x-tarnwell-token";
inline constexpr const char* kTokenCookie = "tarnwell_token";
inline constexpr std::uint64_t kLoginCookieLifetime = 2592000;

// Compares without stopping early; a length difference refuses at once.
bool token_matches(std::string_view presented, std::string_view expected);

// The token a request presents: a usable x-tarnwell-token header wins over
// the tarnwell_token cookie. `from_cookie` tells which one was taken.
std::string presented_token(const http::Request& req, bool& from_cookie);

// Set-Cookie value; Secure unless TARNWELL_COOKIE_SECURE is "0" or "false".
std::string session_cookie(std::string_view token, std::uint64_t lifetime);

// Wraps a protected route: 401 with an empty body unless the token matches.
http::Middleware require_api_token(std::shared_ptr<AppState> state);

http::Handler auth_login(std::shared_ptr<AppState> state);
http::Handler auth_logout();
http::Handler auth_whoami();

}  // namespace tarnwell::server
