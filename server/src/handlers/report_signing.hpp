#pragma once
// The signed-report commands: the signed HTML export of one session, its
// verification, and the signing-key commands (current key, key history,
// rotation). The key's seed stays in the secret store; the store's table
// report_signing_keys lists every public key that signed or was made
// current, and verification trusts exactly those.

#include <nlohmann/json.hpp>
#include <string>

#include "reports/signing.hpp"
#include "util/result.hpp"

namespace tarnwell::storage {
class Database;
}

namespace tarnwell::server {
class AppState;
}

namespace tarnwell::server::handlers {

// The page with the element <meta name="tarnwell-sha256" content="{hash}">
// carrying the hash of `page` as given: an existing element of that name is
// replaced, else the element goes on its own line after "<head>", else in
// front of the page.
std::string stamp_report_page(const std::string& page);

// Records `public_key_base64` as the only active signing key (a key seen
// before keeps its created_at).
Status record_active_signing_key(storage::Database& db, const std::string& public_key_base64);

Result<nlohmann::json> export_signed_report(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> verify_report_signature(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_signing_public_key(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> list_report_signing_keys(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> rotate_report_signing_key(AppState& state, const nlohmann::json& args);

// The same commands with the seed kept elsewhere than the secret store.
Result<nlohmann::json> export_signed_report(AppState& state, const nlohmann::json& args,
                                            const reports::SigningKeyStore& keys);
Result<nlohmann::json> get_signing_public_key(AppState& state, const nlohmann::json& args,
                                              const reports::SigningKeyStore& keys);
Result<nlohmann::json> rotate_report_signing_key(AppState& state, const nlohmann::json& args,
                                                 const reports::SigningKeyStore& keys);

}  // namespace tarnwell::server::handlers
