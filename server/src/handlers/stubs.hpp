#pragma once
// The answer of a known command whose handler is not part of this build.

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tarnwell::server {
class AppState;
}

namespace tarnwell::server::handlers {

inline constexpr const char* kNotImplementedText =
    "__not_implemented_in_server_mode__: this command is not yet wired in headless server mode. Use the "
    "desktop "
    "app, or open an issue if this blocks your workflow.";

Result<nlohmann::json> unimplemented_command(AppState& state, const nlohmann::json& args);

}  // namespace tarnwell::server::handlers
