#pragma once
// Credential profiles: named settings of an identity provider or cloud
// account, their one secret field kept in the secret store and shown masked,
// and the reachability test of an LDAP server.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarnwell::server {
class AppState;
}

namespace tarnwell::server::handlers {

// Eight U+2022 characters: what replies show in place of a profile's secret.
inline constexpr const char* kSecretMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// The secret field of a profile kind; nullopt for kinds without one.
std::optional<std::string_view> auth_profile_secret_field(std::string_view auth_type);
// The configuration as replies show it.
nlohmann::json mask_auth_profile_secrets(std::string_view auth_type, nlohmann::json config);
// Deletes every secret a profile id may own (failures ignored).
void delete_auth_profile_secrets(std::int64_t id);

// Opens a TCP connection to a numeric "ip:port" / "[ip6]:port" address and
// closes it; the error is the parser's or the system's text.
Status probe_tcp(const std::string& address, int timeout_ms);

Result<nlohmann::json> get_auth_profiles(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_auth_profile(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> save_auth_profile(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> update_auth_profile(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> delete_auth_profile(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> test_auth_connection(AppState& state, const nlohmann::json& args);

}  // namespace tarnwell::server::handlers
