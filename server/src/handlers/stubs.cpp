#include "handlers/stubs.hpp"

namespace tarnwell::server::handlers {

Result<nlohmann::json> unimplemented_command(AppState&, const nlohmann::json&) {
  return Err{std::string(kNotImplementedText)};
}

}  // namespace tarnwell::server::handlers
