#pragma once

namespace tarnwell::server {
inline constexpr const char* kServerVersion = "0.1.0";
const char* server_version();
}  // namespace tarnwell::server
