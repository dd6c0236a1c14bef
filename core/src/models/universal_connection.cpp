#include "models/universal_connection.hpp"

#include <array>
#include <variant>

#include "models/enum_json.hpp"
#include "util/time.hpp"

namespace tarnwell::models {
namespace {

using UC = UniversalConnection;
using OptText = std::optional<std::string> UC::*;
using Text = std::string UC::*;
using StrList = std::vector<std::string> UC::*;

struct U16Field {
  std::uint16_t UC::*member;
};
struct U64Field {
  std::uint64_t UC::*member;
};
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
                     if (c.*m) emit(f.key, Json(*(c.*m)));
                   },
                   [&](DbTypeField) { emit(f.key, Json(std::string(db_type_key(c.db_type)))); },
                   [&](AuthField) { emit(f.key, Json(std::string(auth_method_name(c.auth_method)))); },
                   [&](SslField) { emit(f.key, Json(std::string(ssl_mode_json_name(c.ssl_mode)))); },
                   [&](OptionsField) {
                     if (c.connection_options.empty()) return;
                     Json object = Json::object();
                     for (const auto& [k, v] : c.connection_options) object[k] = v;
                     emit(f.key, std::move(object));
                   },
                   [&](const ListField& k) {
                     const auto& list = c.*k.member;
                     if (list.empty() && !k.always) return;
                     emit(f.key, Json(list));
                   },
                   [&](BoolField) { emit(f.key, Json(c.processes_cards)); },
               },
               f.kind);
  }
}

void append_compact(std::string& out, const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      break;
    case nlohmann::ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_compact(out, element);
      }
      out += ']';
      break;
    }
    case nlohmann::ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, k);
        out += ':';
        append_compact(out, v);
      }
      out += '}';
      break;
    }
    default:
      out += value.dump();
  }
}

}  // namespace

int universal_connection_field(std::string_view key) {
  const auto& table = fields();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].key == key) return static_cast<int>(i + 1);
  }
  return 0;
}

nlohmann::json serialize_universal_connection(const UniversalConnection& c) {
  nlohmann::json out = nlohmann::json::object();
  for_each_written<nlohmann::json>(
      c, [&](std::string_view key, nlohmann::json value) { out[std::string(key)] = std::move(value); });
  return out;
}

std::string write_universal_connection_json(const UniversalConnection& c) {
  std::string out = "{";
  bool first = true;
  for_each_written<nlohmann::ordered_json>(c, [&](std::string_view key, const nlohmann::ordered_json& value) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    append_compact(out, value);
  });
  out += '}';
  return out;
}

void write_connection_options_field(nlohmann::json& object,
                                    const std::map<std::string, std::string>& options) {
  nlohmann::json value = nlohmann::json::object();
  for (const auto& [k, v] : options) value[k] = v;
  object["connection_options"] = std::move(value);
}

void write_processes_cards_field(nlohmann::json& object, bool processes_cards) {
  object["processes_cards"] = processes_cards;
}

void write_connect_timeout_field(nlohmann::json& object, std::uint64_t seconds) {
  object["connect_timeout_secs"] = seconds;
}

std::string default_timestamp_now(const util::Clock& clock) { return util::format_rfc3339(clock.now()); }

std::string default_timestamp_now() { return default_timestamp_now(util::system_clock()); }

}  // namespace tarnwell::models
