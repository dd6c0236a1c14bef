#include "handlers/auth.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "handlers/connection.hpp"
#include "models/universal_connection.hpp"
#include "startup.hpp"
#include "state.hpp"
#include "storage/database.hpp"
#include "storage/secret_store.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"

namespace tarnwell::server::handlers {
namespace {
using nlohmann::json;

constexpr const char* kSelect = "SELECT id, profile_name, auth_type, config_json, created_at, updated_at ";
constexpr std::string_view kBullet = "\u2022";
constexpr int kLdapTimeoutMs = 5000;

bool non_blank_string(const json& v) {
  return v.is_string() && !util::trim_white_space(v.get_ref<const std::string&>()).empty();
}

bool only_mask_chars(std::string_view s) {
  if (s.empty()) return false;
  while (s.starts_with(kBullet)) s.remove_prefix(kBullet.size());
  return s.empty();
}

struct ProfileArgs {
  std::string name;
  std::string kind;
  json config;
};

Result<ProfileArgs> profile_args(const json& args) {
  const json payload = args.is_object() && args.contains("profile") ? args.at("profile") : args;
  auto pick = [&](const char* a, const char* b) -> const json* {
    if (!payload.is_object()) return nullptr;
    if (auto it = payload.find(a); it != payload.end()) return &*it;
    if (auto it = payload.find(b); it != payload.end()) return &*it;
    return nullptr;
  };
  ProfileArgs p;
  const json* name = pick("profile_name", "profileName");
  if (!name || !non_blank_string(*name)) return Err{std::string("profile_name required")};
  p.name = name->get<std::string>();
  const json* kind = pick("auth_type", "authType");
  if (!kind || !non_blank_string(*kind)) return Err{std::string("auth_type required")};
  p.kind = kind->get<std::string>();
  p.config = payload.contains("config") ? payload.at("config") : json::object();
  return p;
}

Result<std::int64_t> profile_id_arg(const json& args) {
  if (args.is_object())
    if (auto it = args.find("id"); it != args.end()) {
      if (it->is_number_integer()) return it->get<std::int64_t>();
      if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
  return Err{std::string("id required")};
}

Result<json> profile_object(const storage::Row& row) {
  json p = json::object();
  p["id"] = TW_TRY(row.i64(0));
  p["profile_name"] = TW_TRY(row.text(1));
  const std::string kind = TW_TRY(row.text(2));
  p["auth_type"] = kind;
  auto cfg = TW_TRY(row.opt_text(3));
  json config = cfg ? json::parse(*cfg, nullptr, false) : json(nullptr);
  p["config"] = config.is_discarded() ? json(nullptr) : mask_auth_profile_secrets(kind, std::move(config));
  p["created_at"] = TW_TRY(row.text(4));
  p["updated_at"] = TW_TRY(row.text(5));
  return p;
}

// The value the secret field will hold in the store: what to put into the
// secret store (if anything) and what the row keeps.
struct SecretPlan {
  std::optional<std::string> field;      // the secret field, when concerned
  std::optional<std::string> plaintext;  // to be moved
};

SecretPlan plan_secret(const std::string& kind, const json& config) {
  SecretPlan plan;
  auto field = auth_profile_secret_field(kind);
  if (!field || !config.is_object()) return plan;
  plan.field = std::string(*field);
  auto it = config.find(*plan.field);
  if (it == config.end() || !it->is_string()) return plan;
  const auto& v = it->get_ref<const std::string&>();
  if (v.empty() || only_mask_chars(v) || models::is_secret_reference(v)) return plan;
  plan.plaintext = v;
  return plan;
}

bool submitted_reference(const SecretPlan& plan, const json& config) {
  if (!plan.field || !config.is_object()) return false;
  auto it = config.find(*plan.field);
  return it != config.end() && it->is_string() &&
         models::is_secret_reference(it->get_ref<const std::string&>());
}

}  // namespace

std::optional<std::string_view> auth_profile_secret_field(std::string_view auth_type) {
  if (auth_type == "ldap") return "bind_password";
  if (auth_type == "aws") return "secret_access_key";
  if (auth_type == "azure" || auth_type == "sso") return "client_secret";
  return std::nullopt;
}

json mask_auth_profile_secrets(std::string_view auth_type, json config) {
  auto field = auth_profile_secret_field(auth_type);
  if (field && config.is_object())
    if (auto it = config.find(*field); it != config.end()) *it = kSecretMask;
  return config;
}

void delete_auth_profile_secrets(std::int64_t id) {
  for (const char* f : {"bind_password", "secret_access_key", "client_secret"})
    (void)delete_catalogue_secret(storage::secret_id(std::to_string(id), f));
}

Status probe_tcp(const std::string& address, int timeout_ms) {
  auto ep = parse_socket_address(address);
  if (!ep) return Err{std::move(ep).error()};
  sockaddr_storage sa{};
  socklen_t len = 0;
  std::memcpy(&sa, ep->data(), ep->size());
  len = static_cast<socklen_t>(ep->size());
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Err{util::os_error_text(errno)};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) return {};
  if (errno != EINPROGRESS) return Err{util::os_error_text(errno)};
  pollfd p{fd, POLLOUT, 0};
  int n;
  do n = ::poll(&p, 1, timeout_ms);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Err{util::os_error_text(errno)};
  if (n == 0) return Err{std::string("connection timed out")};
  int err = 0;
  socklen_t elen = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return Err{util::os_error_text(errno)};
  if (err != 0) return Err{util::os_error_text(err)};
  return {};
}

Result<json> get_auth_profiles(AppState& state, const json& args) {
  std::optional<std::string> filter;
  if (args.is_object()) {
    const json* v = nullptr;
    if (auto it = args.find("authType"); it != args.end())
      v = &*it;
    else if (auto it2 = args.find("auth_type"); it2 != args.end())
      v = &*it2;
    if (v && non_blank_string(*v)) filter = v->get<std::string>();
  }
  auto* db = TW_TRY(store_of(state));
  auto guard = db->read();
  std::string sql =
      std::string(kSelect) + (filter ? "FROM auth_profiles WHERE auth_type = ?1 ORDER BY created_at DESC"
                                     : "FROM auth_profiles ORDER BY created_at DESC");
  auto st = guard->prepare(sql);
  if (!st) return Err{"prepare auth profiles failed: " + st.error()};
  if (filter)
    if (auto b = st->bind(1, *filter); !b) return Err{"query auth profiles failed: " + b.error()};
  json out = json::array();
  while (true) {
    auto more = st->step();
    if (!more) return Err{"collect auth profiles failed: " + more.error()};
    if (!*more) break;
    auto p = profile_object(st->row());
    if (!p) return Err{"collect auth profiles failed: " + p.error()};
    out.push_back(std::move(*p));
  }
  return out;
}

Result<json> get_auth_profile(AppState& state, const json& args) {
  auto id = TW_TRY(profile_id_arg(args));
  auto* db = TW_TRY(store_of(state));
  auto guard = db->read();
  auto row = guard->query_one(std::string(kSelect) + "FROM auth_profiles WHERE id = ?1", {id});
  if (!row) return Err{"auth profile " + std::to_string(id) + " not found: " + row.error()};
  auto p = profile_object(*row);
  if (!p) return Err{"auth profile " + std::to_string(id) + " not found: " + p.error()};
  return std::move(*p);
}

Result<json> save_auth_profile(AppState& state, const json& args) {
  auto p = TW_TRY(profile_args(args));
  SecretPlan plan = plan_secret(p.kind, p.config);
  // A new profile owns no secret yet, so any reference would be another's.
  if (submitted_reference(plan, p.config)) return Err{std::string(kForeignReference)};
  json stored = p.config;
  if (plan.plaintext) stored.erase(*plan.field);
  auto* db = TW_TRY(store_of(state));
  auto guard = db->lock();
  if (auto st = guard->execute_batch("BEGIN IMMEDIATE"); !st)
    return Err{"insert auth profile failed: " + st.error()};
  auto rollback = [&] { (void)guard->execute_batch("ROLLBACK"); };
  auto ins = guard->execute(
      "INSERT INTO auth_profiles (profile_name, auth_type, config_json, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, datetime('now'), datetime('now'))",
      {p.name, p.kind, stored.dump()});
  if (!ins) {
    rollback();
    return Err{"insert auth profile failed: " + ins.error()};
  }
  const std::int64_t id = guard->last_insert_rowid();
  std::optional<std::string> sid;
  if (plan.plaintext) {
    sid = storage::secret_id(std::to_string(id), *plan.field);
    if (auto st = put_catalogue_secret(*sid, *plan.plaintext); !st) {
      rollback();
      return Err{"failed to store " + *plan.field + " in secret store: " + st.error()};
    }
    stored[*plan.field] = secret_reference(*sid);
    auto up = guard->execute("UPDATE auth_profiles SET config_json = ?1 WHERE id = ?2", {stored.dump(), id});
    if (!up) {
      rollback();
      (void)delete_catalogue_secret(*sid);
      return Err{"update auth profile secret refs failed: " + up.error()};
    }
  }
  if (auto st = guard->execute_batch("COMMIT"); !st) {
    rollback();
    if (sid) (void)delete_catalogue_secret(*sid);
    return Err{"insert auth profile failed: " + st.error()};
  }
  return json(id);
}

Result<json> update_auth_profile(AppState& state, const json& args) {
  auto id = TW_TRY(profile_id_arg(args));
  auto p = TW_TRY(profile_args(args));
  SecretPlan plan = plan_secret(p.kind, p.config);
  const std::string id_text = std::to_string(id);
  auto* db = TW_TRY(store_of(state));
  auto guard = db->lock();
  auto existing = guard->query_optional("SELECT config_json FROM auth_profiles WHERE id = ?1", {id});
  if (!existing) return Err{"update auth profile failed: " + existing.error()};
  if (!*existing) return Err{"auth profile " + id_text + " not found"};
  json config = p.config;
  std::optional<std::string> sid, previous;
  if (plan.field && config.is_object()) {
    sid = storage::secret_id(id_text, *plan.field);
    const std::string own = secret_reference(*sid);
    auto it = config.find(*plan.field);
    if (plan.plaintext) {
      auto old = get_catalogue_secret(*sid);
      if (!old) return Err{"failed to store " + *plan.field + " in secret store: " + old.error()};
      previous = *old;
      if (auto st = put_catalogue_secret(*sid, *plan.plaintext); !st)
        return Err{"failed to store " + *plan.field + " in secret store: " + st.error()};
      config[*plan.field] = own;
    } else if (it != config.end() && it->is_string() &&
               models::is_secret_reference(it->get_ref<const std::string&>())) {
      if (it->get_ref<const std::string&>() != own) return Err{std::string(kForeignReference)};
    } else {
      // The mask or no secret at all: the stored secret stays in force.
      auto old_text = (*existing)->opt_text(0);
      json old = old_text && *old_text ? json::parse(**old_text, nullptr, false) : json();
      if (old.is_object())
        if (auto o = old.find(*plan.field);
            o != old.end() && o->is_string() && o->get_ref<const std::string&>() == own)
          config[*plan.field] = own;
    }
  }
  auto up = guard->execute(
      "UPDATE auth_profiles SET profile_name = ?1, auth_type = ?2, config_json = ?3, updated_at = "
      "datetime('now') "
      "WHERE id = ?4",
      {p.name, p.kind, config.dump(), id});
  if (!up || *up == 0) {
    if (plan.plaintext) {
      if (previous)
        (void)put_catalogue_secret(*sid, *previous);
      else
        (void)delete_catalogue_secret(*sid);
    }
    if (!up) return Err{"update auth profile failed: " + up.error()};
    return Err{"auth profile " + id_text + " not found"};
  }
  return json(nullptr);
}

Result<json> delete_auth_profile(AppState& state, const json& args) {
  auto id = TW_TRY(profile_id_arg(args));
  auto* db = TW_TRY(store_of(state));
  auto guard = db->lock();
  auto st = guard->execute("DELETE FROM auth_profiles WHERE id = ?1", {id});
  if (!st) return Err{"delete auth profile failed: " + st.error()};
  delete_auth_profile_secrets(id);
  return json(nullptr);
}

Result<json> test_auth_connection(AppState&, const json& args) {
  auto p = TW_TRY(profile_args(args));
  if (p.kind == "aws" || p.kind == "gcp" || p.kind == "sso" || p.kind == "azure")
    return json{{"message", "Required configuration fields are present"}, {"success", true}};
  if (p.kind != "ldap") return Err{"Unsupported auth type: " + p.kind};
  if (!p.config.is_object() || !p.config.contains("host") || !p.config.at("host").is_string())
    return Err{std::string("Missing 'host' in LDAP config")};
  std::uint64_t port = 389;
  if (auto it = p.config.find("port"); it != p.config.end()) {
    if (it->is_number_unsigned())
      port = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      port = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  const std::string address = p.config.at("host").get<std::string>() + ":" + std::to_string(port);
  if (auto st = probe_tcp(address, kLdapTimeoutMs); !st)
    return json{{"message", "Failed to connect: " + st.error()}, {"success", false}};
  return json{{"message", "Successfully connected to LDAP server"}, {"success", true}};
}

}  // namespace tarnwell::server::handlers
