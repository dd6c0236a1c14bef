#pragma once
// Command dispatch: the handler contract, the reply envelope and the invoke
// route.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "http/service.hpp"
#include "util/result.hpp"

namespace tarnwell::server {

class AppState;
class BlockingPool;
class PeerPool;

// A command handler runs on the blocking pool. It receives the shared state
// and the arguments (keys already snake_case; null when the request carried
// none) and returns the reply data or the error text shown to the client.
// A handler that must keep the state beyond the call takes
// state.shared_from_this().
using CommandHandler = Result<nlohmann::json> (*)(AppState& state, const nlohmann::json& args);

// Rewrites every object key holding ASCII capitals to snake_case, deeply;
// on a collision the member whose original key sorts later wins.
nlohmann::json normalize_arg_keys(const nlohmann::json& value);
std::string snake_case_key(std::string_view key);

// {"success":…,"data":…,"error":…} in this key order, compact.
std::string envelope_json(bool success, const nlohmann::json& data, const std::string* error);
http::Response reply_envelope(bool success, const nlohmann::json& data, const std::string* error);

// Serialises a JSON value compactly; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_compact(const nlohmann::json& v);

// Parses a request body as JSON with a nesting limit of 127 levels.
Result<nlohmann::json> parse_json_body(std::string_view body);

// True for application/json and application/*+json, parameters allowed.
bool is_json_content_type(std::string_view content_type);

inline constexpr const char* kExpectJson = "Expected request with `Content-Type: application/json`";

// Commands run on `pool`, those that wait on a peer on `peers` (a pool of
// the default size when null).
http::Handler invoke_command(std::shared_ptr<AppState> state, BlockingPool& pool,
                             std::shared_ptr<PeerPool> peers = nullptr);

// Runs one registered command by name, as the invoke route does (metrics
// included); nullopt when the name is not registered.
std::optional<Result<nlohmann::json>> run_command(AppState& state, const std::string& cmd,
                                                  const nlohmann::json& args);

}  // namespace tarnwell::server
