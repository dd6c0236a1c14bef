#pragma once
// LLM assistance: the provider settings with their connection test, the
// registry of Ollama nodes and the prompt library. Every command holds the
// store lock only for its own statements (and the secret-store calls that go
// with them), never while a provider or a node is being asked.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "database/http_client.hpp"
#include "storage/database.hpp"
#include "util/result.hpp"

namespace tarnwell::server {
class AppState;
}

namespace tarnwell::server::handlers {

// Stands for a stored API key in replies; sent back, it means "keep the
// stored key" when the provider type is unchanged.
inline constexpr std::string_view API_KEY_MASK = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
// Where the OpenAI or Anthropic key lives; the stored settings hold a
// reference to it.
inline constexpr std::string_view kLlmApiKeySecretId = "llm_config:api_key";

// The id argument: the first present of "id", "nodeId", "node_id",
// "promptId", "prompt_id", which must be a JSON integer within int64; else
// "id required".
Result<std::int64_t> llm_id_arg(const nlohmann::json& args);

// The stored address of node `id`; "node {id} not found: {cause}" otherwise.
// Takes the store lock itself.
Result<std::string> llm_node_address(storage::Database& db, std::int64_t id);

// The client of the prompt test: 30 s for the whole exchange, answers read
// up to 16 MiB; "build HTTP client failed: {}" when it cannot be built.
Result<std::shared_ptr<database::HttpClient>> llm_http_client();

// A node address as registered: the text without surrounding white space,
// when it is an IPv4 literal, a bracketed IPv6 literal or a host name
// (letters, digits, hyphens, dots); nothing otherwise.
std::optional<std::string> llm_node_host(std::string_view text);

// What a node's "/api/ps" answer says of its loaded models: the video memory
// in GiB (integer "size_vram" bytes only) and the names joined by ", ", in
// the node's order. Any other shape gives 0.0 and "".
struct NodeLoad {
  double vram_gb = 0.0;
  std::string models;
};
NodeLoad read_node_load(const nlohmann::json& answer);
// The string "name" of every object in the "models" array of a node's
// "/api/tags" answer, in order; [] for any other shape.
nlohmann::json read_model_names(const nlohmann::json& answer);

// The fixed waits of the node commands. Only test programs change them.
struct LlmNodeLimits {
  std::chrono::milliseconds probe{2000};
  std::chrono::milliseconds listing{3000};
  std::chrono::milliseconds client{30000};
  std::chrono::milliseconds connect{2000};
};
LlmNodeLimits llm_node_limits();
void set_llm_node_limits_for_tests(std::optional<LlmNodeLimits> limits);

Result<nlohmann::json> get_llm_config(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> set_llm_config(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> test_llm_connection(AppState& state, const nlohmann::json& args);

Result<nlohmann::json> get_llm_servers(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> add_llm_node(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> delete_llm_node(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> set_node_model(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_available_models(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> check_node_status(AppState& state, const nlohmann::json& args);

Result<nlohmann::json> get_prompts(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> add_prompt(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> update_prompt(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> delete_prompt(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> toggle_prompt_active(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> test_prompt(AppState& state, const nlohmann::json& args);

}  // namespace tarnwell::server::handlers
