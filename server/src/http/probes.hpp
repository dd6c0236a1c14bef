#pragma once
// Health and readiness probes, the metrics page and the built-in page.

#include <memory>
#include <nlohmann/json.hpp>

#include "http/service.hpp"

namespace tarnwell::server::http {

nlohmann::json health_body();
// The readiness object and whether the store answered.
std::pair<nlohmann::json, bool> readiness_body(AppState& state);

Handler health();
Handler readiness(std::shared_ptr<AppState> state, BlockingPool& pool);
Handler metrics_page();
Response index_page();
const std::string& index_html();

}  // namespace tarnwell::server::http
