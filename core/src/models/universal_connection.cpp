/*
 * Turns a connection record into JSON and back. Writing walks a table of keys and member pointers
 * in field order, where the kind of each entry picks the conversion and decides whether the key is
 * left out; the same table answers key-to-position lookups. Reading goes through a separate
 * decoder that lists the keys again with their defaults, so a new field has to be added to the
 * struct, the field count, the table and the decoder alike. Both tables are built on first use and
 * shared by later calls.
 */
#include "models/universal_connection.hpp"

#include <array>
#include <variant>

#include "models/json_read.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace tarnwell::models {
namespace {

using UC = UniversalConnection;
using OptText = std::optional<std::string> UC::*;
using Text = std::string UC::*;
using StrList = std::vector<std::string> UC::*;

// Holds which member to read, so one visitor branch can serve every field of this width.
struct U16Field {
  std::uint16_t UC::*member;
};
struct U64Field {
  std::uint64_t UC::*member;
};
// The empty kinds carry no member pointer: each stands for a single member, which its branch in
// for_each_written names directly.
struct DbTypeField {};
struct AuthField {};
struct SslField {};
struct OptionsField {};
struct BoolField {};
// Lists: `always` is written even when empty.
struct ListField {
  StrList member;
  bool always;
};

using FieldKind = std::variant<U16Field, Text, OptText, DbTypeField, AuthField, SslField, U64Field,
                               OptionsField, ListField, BoolField>;

struct Field {
  std::string_view key;
  FieldKind kind;
};

// Table order is both the order of the stored text and the source of the field positions, so
// moving a row changes both. The row count must equal kUniversalConnectionFields: an extra row
// does not compile, while a lacking one leaves an entry with an empty key and a null member
// pointer that for_each_written would follow.
const std::array<Field, kUniversalConnectionFields>& fields() {
  static const std::array<Field, kUniversalConnectionFields> table{{
      {"config_version", U16Field{&UC::config_version}},
      {"id", &UC::id},
      {"name", &UC::name},
      {"db_type", DbTypeField{}},
      {"host", &UC::host},
      {"port", U16Field{&UC::port}},
      {"database", &UC::database},
      {"schema", &UC::schema},
      {"server_version_hint", &UC::server_version_hint},
      {"auth_method", AuthField{}},
      {"username", &UC::username},
      {"password", &UC::password},
      {"aws_access_key_id", &UC::aws_access_key_id},
      {"aws_secret_access_key", &UC::aws_secret_access_key},
      {"aws_session_token", &UC::aws_session_token},
      {"aws_region", &UC::aws_region},
      {"gcp_service_account_key", &UC::gcp_service_account_key},
      {"azure_tenant_id", &UC::azure_tenant_id},
      {"azure_client_id", &UC::azure_client_id},
      {"azure_client_secret", &UC::azure_client_secret},
      {"kerberos_principal", &UC::kerberos_principal},
      {"kerberos_keytab_path", &UC::kerberos_keytab_path},
      {"kerberos_realm", &UC::kerberos_realm},
      {"client_cert_path", &UC::client_cert_path},
      {"client_key_path", &UC::client_key_path},
      {"ca_cert_path", &UC::ca_cert_path},
      {"api_key", &UC::api_key},
      {"api_token", &UC::api_token},
      {"token_url", &UC::token_url},
      {"ldap_bind_dn", &UC::ldap_bind_dn},
      {"ldap_bind_password", &UC::ldap_bind_password},
      {"ldap_base_dn", &UC::ldap_base_dn},
      {"ldap_server", &UC::ldap_server},
      {"windows_domain", &UC::windows_domain},
      {"ssl_mode", SslField{}},
      {"connect_timeout_secs", U64Field{&UC::connect_timeout_secs}},
      {"connection_options", OptionsField{}},
      {"warehouse", &UC::warehouse},
      {"role", &UC::role},
      {"collection", &UC::collection},
      {"project_id", &UC::project_id},
      {"country_code", &UC::country_code},
      {"sector", &UC::sector},
      {"regulatory_boards", ListField{&UC::regulatory_boards, false}},
      {"processes_cards", BoolField{}},
      {"data_residency", ListField{&UC::data_residency, false}},
      {"tags", ListField{&UC::tags, true}},
      {"created_at", &UC::created_at},
      {"updated_at", &UC::updated_at},
  }};
  return table;
}

// Joins several lambdas into one callable that picks by argument type. std::visit does not compile
// if an alternative of FieldKind has no matching lambda, so a new kind cannot be overlooked here.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Calls `emit(key, json value)` for every field that is written, in order.
template <class Json, class Emit>
void for_each_written(const UC& c, Emit&& emit) {
  for (const Field& f : fields()) {
    std::visit(Overloaded{
                   [&](const U16Field& k) { emit(f.key, Json(c.*k.member)); },
                   [&](const U64Field& k) { emit(f.key, Json(c.*k.member)); },
                   [&](Text m) { emit(f.key, Json(c.*m)); },
                   [&](OptText m) {
                     // An absent text drops its key instead of writing null; a present but empty
                     // text is still written as "".
                     if (c.*m) emit(f.key, Json(*(c.*m)));
                   },
                   [&](DbTypeField) { emit(f.key, Json(std::string(db_type_key(c.db_type)))); },
                   [&](AuthField) { emit(f.key, Json(std::string(auth_method_name(c.auth_method)))); },
                   [&](SslField) { emit(f.key, Json(std::string(ssl_mode_json_name(c.ssl_mode)))); },
                   [&](OptionsField) {
                     // Leaving the key out loses nothing, since the decoder's default for a
                     // missing key is an empty map as well.
                     if (c.connection_options.empty()) return;
                     Json object = Json::object();
                     for (const auto& [k, v] : c.connection_options) object[k] = v;
                     emit(f.key, std::move(object));
                   },
                   [&](const ListField& k) {
                     const auto& list = c.*k.member;
                     // With all three lists empty, only tags appears, as []; regulatory_boards and
                     // data_residency are left out.
                     if (list.empty() && !k.always) return;
                     emit(f.key, Json(list));
                   },
                   [&](BoolField) { emit(f.key, Json(c.processes_cards)); },
               },
               f.kind);
  }
}

using util::json_default;
using util::json_field;
using util::json_optional;

// Reading: the five required keys; defaults where the key is missing (and,
// in the array form, where the array ends before the field); the optional
// texts are none when missing but must be present in the array form.
const util::JsonRecord<UC>& record() {
  // Entries stand in the same order as in fields(), which the array form depends on. The last
  // json_optional entry, sector, is number 43, so an array must reach at least that far and only
  // the six entries after it may be cut off. The two timestamps take a callable because this
  // decoder is built once: a ready-made string would give every later record the time of the first
  // use.
  static const util::JsonRecord<UC> r{
      "UniversalConnection",
      {
          json_default("config_version", &UC::config_version, std::uint16_t{1}),
          json_field("id", &UC::id),
          json_field("name", &UC::name),
          json_field("db_type", &UC::db_type, db_type_json_enum()),
          json_field("host", &UC::host),
          json_field("port", &UC::port),
          json_optional("database", &UC::database),
          json_optional("schema", &UC::schema),
          json_default("server_version_hint", &UC::server_version_hint),
          json_default("auth_method", &UC::auth_method, AuthMethod::UsernamePassword,
                       auth_method_json_enum()),
          json_optional("username", &UC::username),
          json_optional("password", &UC::password).secret(),
          json_optional("aws_access_key_id", &UC::aws_access_key_id),
          json_optional("aws_secret_access_key", &UC::aws_secret_access_key).secret(),
          json_optional("aws_session_token", &UC::aws_session_token).secret(),
          json_optional("aws_region", &UC::aws_region),
          json_optional("gcp_service_account_key", &UC::gcp_service_account_key).secret(),
          json_optional("azure_tenant_id", &UC::azure_tenant_id),
          json_optional("azure_client_id", &UC::azure_client_id),
          json_optional("azure_client_secret", &UC::azure_client_secret).secret(),
          json_optional("kerberos_principal", &UC::kerberos_principal),
          json_optional("kerberos_keytab_path", &UC::kerberos_keytab_path),
          json_optional("kerberos_realm", &UC::kerberos_realm),
          json_optional("client_cert_path", &UC::client_cert_path),
          json_optional("client_key_path", &UC::client_key_path),
          json_optional("ca_cert_path", &UC::ca_cert_path),
          json_optional("api_key", &UC::api_key).secret(),
          json_optional("api_token", &UC::api_token).secret(),
          json_optional("token_url", &UC::token_url),
          json_optional("ldap_bind_dn", &UC::ldap_bind_dn),
          json_optional("ldap_bind_password", &UC::ldap_bind_password).secret(),
          json_optional("ldap_base_dn", &UC::ldap_base_dn),
          json_optional("ldap_server", &UC::ldap_server),
          json_optional("windows_domain", &UC::windows_domain),
          json_default("ssl_mode", &UC::ssl_mode, SslMode::Prefer, ssl_mode_json_enum()),
          json_default("connect_timeout_secs", &UC::connect_timeout_secs, std::uint64_t{10}),
          json_default("connection_options", &UC::connection_options),
          json_optional("warehouse", &UC::warehouse),
          json_optional("role", &UC::role),
          json_optional("collection", &UC::collection),
          json_optional("project_id", &UC::project_id),
          json_optional("country_code", &UC::country_code),
          json_optional("sector", &UC::sector),
          json_default("regulatory_boards", &UC::regulatory_boards),
          json_default("processes_cards", &UC::processes_cards, false),
          json_default("data_residency", &UC::data_residency),
          json_default("tags", &UC::tags),
          json_default("created_at", &UC::created_at, [] { return default_timestamp_now(); }),
          json_default("updated_at", &UC::updated_at, [] { return default_timestamp_now(); }),
      }};
  return r;
}

}  // namespace

// Compares keys exactly, including case. Adding 1 to the index keeps 0 free for unknown keys:
// config_version gives 1 and updated_at gives 49.
int universal_connection_field(std::string_view key) {
  const auto& table = fields();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].key == key) return static_cast<int>(i + 1);
  }
  return 0;
}

// nlohmann::json sorts its object keys, so the table order does not survive here: auth_method
// comes out ahead of config_version.
nlohmann::json serialize_universal_connection(const UniversalConnection& c) {
  nlohmann::json out = nlohmann::json::object();
  for_each_written<nlohmann::json>(
      c, [&](std::string_view key, nlohmann::json value) { out[std::string(key)] = std::move(value); });
  return out;
}

// ordered_json keeps insertion order, so the text begins with config_version and ends with
// updated_at, as in the table.
std::string write_universal_connection_json(const UniversalConnection& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for_each_written<nlohmann::ordered_json>(c, [&](std::string_view key, nlohmann::ordered_json value) {
    out[std::string(key)] = std::move(value);
  });
  return util::json_compact(out);
}

// The three readers below hand the same decoder to different front ends, so stored text, parsed
// values and embedded records share one set of required keys and defaults.
Result<UniversalConnection> deserialize_universal_connection(std::string_view text) {
  return read_text_with(text, record());
}

Result<UniversalConnection> universal_connection_from_value(const nlohmann::json& value) {
  return read_value_with(value, record());
}

util::JsonResult<UniversalConnection> read_universal_connection_json(const util::JsonValue& value,
                                                                     util::JsonDecodeContext& ctx) {
  return record()(value, ctx);
}

// Unlike for_each_written, which skips an empty map, this writes the key in either case and
// replaces a value already there.
void write_connection_options_field(nlohmann::json& object,
                                    const std::map<std::string, std::string>& options) {
  // Starting from an explicit object makes an empty map come out as {}; a default-constructed
  // value would be null.
  nlohmann::json value = nlohmann::json::object();
  for (const auto& [k, v] : options) value[k] = v;
  object["connection_options"] = std::move(value);
}

// As in the other two field writers, operator[] turns a null value into an object and overwrites
// an existing key, but throws on an array or a scalar.
void write_processes_cards_field(nlohmann::json& object, bool processes_cards) {
  object["processes_cards"] = processes_cards;
}

void write_connect_timeout_field(nlohmann::json& object, std::uint64_t seconds) {
  object["connect_timeout_secs"] = seconds;
}

// Taking the clock as an argument lets a caller fix the time. The decoder uses the overload
// without one, and calls it separately for created_at and updated_at, so the two may differ
// slightly within one record.
std::string default_timestamp_now(const util::Clock& clock) { return util::format_rfc3339(clock.now()); }

std::string default_timestamp_now() { return default_timestamp_now(util::system_clock()); }

}  // namespace tarnwell::models
