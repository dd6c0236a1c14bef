#pragma once
// Universal connections: saving, reading, listing and deleting them with
// their secrets moved into the secret store, the cache of resolved secret
// references, and browsing and testing a connection before or after it is
// saved. Also the secret helpers the other catalogue handlers share.

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "models/universal_connection.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace tarnwell::storage {
class Database;
}

namespace tarnwell::server {
class AppState;
}

namespace tarnwell::server::handlers {

inline constexpr const char* kForeignReference = "secret reference does not belong to this connection";

// How the catalogue reaches the secret store. The default calls the store's
// free functions; tests put a failing or recording one in its place.
struct SecretOps {
  std::function<Status(std::string_view id, std::string_view value)> put;
  std::function<Status(std::string_view id)> remove;
  // A reference ("__KEYSTORE_REF__:" + id) to its plaintext.
  std::function<Result<std::string>(std::string_view reference)> resolve;
  // The secret under an id; nullopt when there is none.
  std::function<Result<std::optional<std::string>>(std::string_view id)> get;
};
SecretOps default_secret_ops();
// Replaces the process's secret access (nullopt: back to the default). Tests only.
void set_secret_ops_for_tests(std::optional<SecretOps> ops);

// Store, delete and read secrets by id. Writes and deletes drop the cached
// resolution of that id, so a re-stored or deleted secret is never answered
// from the cache.
Status put_catalogue_secret(std::string_view id, std::string_view value);
Status delete_catalogue_secret(std::string_view id);
Result<std::optional<std::string>> get_catalogue_secret(std::string_view id);
Result<std::string> resolve_reference_uncached(std::string_view reference);

// "__KEYSTORE_REF__:" + id.
std::string secret_reference(std::string_view secret_id);

// Resolved secret references, keyed by the whole reference text. An entry
// answers for 300 s from the start of the resolution that stored it; an
// expired entry is removed when met, and every insertion sweeps out the
// expired ones.
class SecretCache {
 public:
  static constexpr std::chrono::seconds kTtl{300};
  using StoreResolve = std::function<Result<std::string>(std::string_view reference)>;

  explicit SecretCache(const util::Clock& clock) : clock_(clock) {}

  // Replaces a reference held by `field` by its plaintext; anything else is
  // left alone. Error: "failed to resolve secret from store: {}".
  Status resolve(std::optional<std::string>& field, const StoreResolve& store);
  // Drops the entry of the reference to `secret_id`.
  void forget(std::string_view secret_id);
  std::size_t size() const;

 private:
  struct Entry {
    std::string plaintext;
    std::chrono::steady_clock::time_point at;
  };
  bool fresh(const Entry& e, std::chrono::steady_clock::time_point now) const;
  const util::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> map_;
};

// The process-wide cache (system clock).
SecretCache& secret_cache();

// Resolves one field through the process cache.
Status resolve_secret_cached(std::optional<std::string>& field);
// Resolves the eight secret fields of a record in place, in their fixed
// order; the first failure stops the walk. Scans use this on every record
// they load from the store.
Status resolve_connection_secrets(models::UniversalConnection& record);

// Moves one secret field into the secret store under "{owner}:{field}" and
// leaves the reference in its place; absent, empty and reference values are
// left alone.
Status store_secret_field(std::string_view owner_id, std::string_view field,
                          std::optional<std::string>& value);

// The "connectionId" argument, else "connection_id"; a non-blank string.
Result<std::string> connection_id_arg(const nlohmann::json& args);

// Decodes the connection of a command ("connection", else the arguments),
// checks that every secret reference in it belongs to it, and resolves them.
// Saves and unsaved uses (browse, test) are checked alike, so a save cannot
// move a stored secret to another kind, address or user.
Result<models::UniversalConnection> parse_universal_connection(AppState& state, const nlohmann::json& args);

// The check behind parse_universal_connection, for any record kind: each
// reference must be exactly the reference of `field` of `record_id`, that
// record must be stored, and `target` (kind key, host, port, user name) must
// equal the stored record's.
struct ReferenceTarget {
  std::string kind;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
};
Status check_own_reference(storage::Database& db, std::string_view record_id, std::string_view field,
                           std::string_view value, const ReferenceTarget& target);

// The store of the state, or "storage lock failed: {}".
Result<storage::Database*> store_of(AppState& state);

Result<nlohmann::json> save_universal_connection(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_universal_connection(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> get_universal_connections(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> delete_universal_connection(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> browse_databases(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> browse_tables(AppState& state, const nlohmann::json& args);
Result<nlohmann::json> test_universal_connection(AppState& state, const nlohmann::json& args);

// The refusal message of an authentication method that cannot be tested for
// this kind; nullopt when the pair is tested.
std::optional<std::string> auth_method_refusal(models::AuthMethod method, models::DbType kind);

}  // namespace tarnwell::server::handlers
