#pragma once
// Masking and the vault are announced but not offered by this server.

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tarnwell::server {
class AppState;
}

namespace tarnwell::server::handlers {

// The link points at the server's own page rather than an outside site.
inline constexpr const char* kMaskingComingSoon =
    "UPGRADE_REQUIRED::coming_soon::Data Masking ships in v0.2.0. Stay tuned for the release notes.::/";

Result<nlohmann::json> masking_coming_soon(AppState& state, const nlohmann::json& args);

}  // namespace tarnwell::server::handlers
