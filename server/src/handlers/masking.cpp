#include "handlers/masking.hpp"

namespace tarnwell::server::handlers {

Result<nlohmann::json> masking_coming_soon(AppState&, const nlohmann::json&) {
  return Err{std::string(kMaskingComingSoon)};
}

}  // namespace tarnwell::server::handlers
