#include "models/universal_connection.hpp"

#include <gtest/gtest.h>

#include "util/time.hpp"

namespace tarnwell::models {
namespace {

using nlohmann::json;

constexpr const char* kMinimal =
    R"({"id":"c1","name":"Main","db_type":"postgresql","host":"db.local","port":5432})";

std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(UniversalConnection, MinimalRecordTakesDefaultsAndWritesThirteenKeys) {
  auto r = deserialize_universal_connection(kMinimal);
  ASSERT_TRUE(r.ok()) << r.error();
  const UniversalConnection& c = *r;
  EXPECT_EQ(c.config_version, 1);
  EXPECT_EQ(c.auth_method, AuthMethod::UsernamePassword);
  EXPECT_EQ(c.ssl_mode, SslMode::Prefer);
  EXPECT_EQ(c.connect_timeout_secs, 10u);
  EXPECT_FALSE(c.processes_cards);
  EXPECT_TRUE(c.tags.empty());
  // Both timestamps are filled with the reading time, in the stored form.
  EXPECT_TRUE(util::parse_rfc3339(c.created_at).ok()) << c.created_at;
  EXPECT_TRUE(util::parse_rfc3339(c.updated_at).ok()) << c.updated_at;
  EXPECT_TRUE(c.created_at.ends_with("+00:00"));

  UniversalConnection fixed = c;
  fixed.created_at = "2025-01-01T00:00:00+00:00";
  fixed.updated_at = "2025-01-02T00:00:00.120+00:00";
  EXPECT_EQ(
      write_universal_connection_json(fixed),
      R"({"config_version":1,"id":"c1","name":"Main","db_type":"postgresql","host":"db.local","port":5432,)"
      R"("auth_method":"username_password","ssl_mode":"prefer","connect_timeout_secs":10,)"
      R"("processes_cards":false,"tags":[],"created_at":"2025-01-01T00:00:00+00:00",)"
      R"("updated_at":"2025-01-02T00:00:00.120+00:00"})");
  EXPECT_EQ(keys_of(serialize_universal_connection(fixed)),
            (std::vector<std::string>{"auth_method", "config_version", "connect_timeout_secs", "created_at",
                                      "db_type", "host", "id", "name", "port", "processes_cards", "ssl_mode",
                                      "tags", "updated_at"}));
}

UniversalConnection full_record() {
  UniversalConnection c;
  c.config_version = 7;
  c.id = "c2";
  c.name = "Ware \"house\"\n\x01 ü";
  c.db_type = DbType::Snowflake;
  c.host = "acct.snowflakecomputing.com";
  c.port = 443;
  c.database = "";
  c.schema = "PUBLIC";
  c.server_version_hint = "8";
  c.auth_method = AuthMethod::ApiKey;
  c.username = "u";
  c.password = "__KEYSTORE_REF__:c2:password";
  c.aws_access_key_id = "AKIA";
  c.aws_secret_access_key = "__KEYSTORE_REF__:c2:aws_secret_access_key";
  c.aws_session_token = "__KEYSTORE_REF__:c2:aws_session_token";
  c.aws_region = "eu-west-1";
  c.gcp_service_account_key = "__KEYSTORE_REF__:c2:gcp_service_account_key";
  c.azure_tenant_id = "t";
  c.azure_client_id = "ci";
  c.azure_client_secret = "__KEYSTORE_REF__:c2:azure_client_secret";
  c.kerberos_principal = "p";
  c.kerberos_keytab_path = "/k";
  c.kerberos_realm = "R";
  c.client_cert_path = "/c";
  c.client_key_path = "/ck";
  c.ca_cert_path = "/ca";
  c.api_key = "__KEYSTORE_REF__:c2:api_key";
  c.api_token = "__KEYSTORE_REF__:c2:api_token";
  c.token_url = "https://t";
  c.ldap_bind_dn = "cn=a";
  c.ldap_bind_password = "__KEYSTORE_REF__:c2:ldap_bind_password";
  c.ldap_base_dn = "dc=a";
  c.ldap_server = "ldap://a";
  c.windows_domain = "D";
  c.ssl_mode = SslMode::VerifyCa;
  c.connect_timeout_secs = 18446744073709551615ull;
  c.connection_options = {{"z", "1"}, {"a", "2"}};
  c.warehouse = "WH";
  c.role = "R";
  c.collection = "col";
  c.project_id = "proj";
  c.country_code = "IN";
  c.sector = "bank";
  c.regulatory_boards = {"RBI", "SEBI"};
  c.processes_cards = true;
  c.data_residency = {"IN"};
  c.tags = {"prod", ""};
  c.created_at = "not a timestamp";
  c.updated_at = "";
  return c;
}

TEST(UniversalConnection, EveryFieldRoundTripsThroughBothForms) {
  const UniversalConnection c = full_record();
  const std::string text = write_universal_connection_json(c);
  EXPECT_NE(text.find(R"("name":"Ware \"house\"\n\u0001 ü")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("connection_options":{"a":"2","z":"1"})"), std::string::npos);
  auto back = deserialize_universal_connection(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, c);
  auto from_value = universal_connection_from_value(serialize_universal_connection(c));
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(*from_value, c);
  EXPECT_EQ(serialize_universal_connection(c).size(), 49u);
  // Stored text keeps field order.
  const json parsed = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(parsed.size(), 49u);
  EXPECT_EQ(text.rfind(R"({"config_version":7,"id":"c2",)", 0), 0u);
  EXPECT_TRUE(text.ends_with(R"("tags":["prod",""],"created_at":"not a timestamp","updated_at":""})"));
}

TEST(UniversalConnection, OmissionRules) {
  UniversalConnection c = *deserialize_universal_connection(
      R"({"id":"","name":"n","db_type":"MySQL","host":"h","port":0,"database":null,"regulatory_boards":[],)"
      R"("data_residency":[],"connection_options":{},"tags":[],"created_at":"a","updated_at":"b"})");
  EXPECT_EQ(c.id, "");
  EXPECT_FALSE(c.database.has_value());
  const std::string text = write_universal_connection_json(c);
  for (const char* absent : {"database", "regulatory_boards", "data_residency", "connection_options"}) {
    EXPECT_EQ(text.find(std::string("\"") + absent + "\""), std::string::npos) << absent;
  }
  EXPECT_NE(text.find(R"("db_type":"mysql")"), std::string::npos);
  EXPECT_NE(text.find(R"("tags":[])"), std::string::npos);
}

TEST(UniversalConnection, UnknownKeysAreDroppedAndFieldLookupIsExact) {
  auto c = deserialize_universal_connection(
      R"({"id":"c1","future":{"x":[1,2]},"name":"Main","db_type":"postgresql","host":"h","port":1,"Port":9})");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(write_universal_connection_json(*c).find("future"), std::string::npos);
  EXPECT_EQ(universal_connection_field("config_version"), 1);
  EXPECT_EQ(universal_connection_field("ssl_mode"), 35);
  EXPECT_EQ(universal_connection_field("updated_at"), 49);
  EXPECT_EQ(universal_connection_field("Port"), 0);
  EXPECT_EQ(universal_connection_field("dbType"), 0);
}

TEST(UniversalConnection, ReadErrors) {
  struct Case {
    const char* text;
    const char* error;  // the start of the error text
  };
  const Case cases[] = {
      {R"({"db_type":"postgresql","host":"h","port":1})", "missing field `id`"},
      {R"({"id":"a","name":"n","db_type":"postgresql","host":"h"})", "missing field `port`"},
      {R"({"id":"a","name":"n","host":"h","port":1})", "missing field `db_type`"},
      {R"({"id":"a","id":"b","name":"n","db_type":"postgresql","host":"h","port":1})",
       "duplicate field `id`"},
      {R"({"id":"a","name":"n","db_type":"postgresql","host":"h","port":70000})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"id":"a","name":"n","db_type":"postgresql","host":"h","port":1,"connect_timeout_secs":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","name":"n","db_type":"postgresql","host":"h","port":1,"processes_cards":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"a","name":"n","db_type":"postgresql","host":"h","port":1,"tags":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"a","name":"n","db_type":"postgresql","host":"h","port":1,"created_at":null})",
       "invalid type: null, expected a string"},
      {R"({"id":"a","name":"n","db_type":"sqlserver","host":"h","port":1})", "unknown variant `sqlserver`"},
      {R"({"id":"a","name":"n","db_type":"postgresql","host":"h","port":1,"ssl_mode":"verify-ca"})",
       "unknown variant `verify-ca`, expected one of `disable`, `prefer`, `require`, `verify_c_a`, "
       "`verify_full`"},
      {R"({"id":"a","name":"n","db_type":"postgresql","host":"h","port":1,"connection_options":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct UniversalConnection"},
      {R"({"id":"a","name":"n","db_type":"postgresql","host":"h","port":1} x)", "trailing characters"},
      {R"({"id":"a",)", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_universal_connection(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.text << "\n gave: " << r.error();
  }
}

TEST(UniversalConnection, SecretsNeverEchoInErrors) {
  auto r = deserialize_universal_connection(
      R"({"id":"a","name":"n","db_type":"postgresql","host":"h","port":1,"password":987654321})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().find("987654321"), std::string::npos) << r.error();
}

TEST(UniversalConnection, RepeatedKeyOnlyFailsInText) {
  const char* text = R"({"id":"a","name":"n","name":"m","db_type":"postgresql","host":"h","port":1})";
  EXPECT_EQ(deserialize_universal_connection(text).error().rfind("duplicate field `name`", 0), 0u);
  auto r = universal_connection_from_value(json::parse(text));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->name, "m");
}

TEST(UniversalConnection, ArrayForm) {
  json a = json::array({1, "c1", "n", "postgresql", "h", 5432});
  for (int field = 7; field <= 34; ++field) a.push_back(nullptr);
  a[9] = "username_password";  // field 10
  a.push_back("require");      // field 35
  a.push_back(5);              // field 36
  a.push_back(json::object());
  for (int i = 38; i <= 43; ++i) a.push_back(nullptr);
  ASSERT_EQ(a.size(), 43u);
  auto r = universal_connection_from_value(a);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->ssl_mode, SslMode::Require);
  EXPECT_EQ(r->connect_timeout_secs, 5u);
  EXPECT_TRUE(r->tags.empty());
  EXPECT_FALSE(r->created_at.empty());

  json short_array = a;
  short_array.erase(short_array.size() - 1);
  auto e = universal_connection_from_value(short_array);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "invalid length 42, expected struct UniversalConnection with 49 elements");
  EXPECT_FALSE(universal_connection_from_value(json::array({1, "c1"})).ok());
}

TEST(UniversalConnection, DefaultTimestampForm) {
  using namespace std::chrono;
  util::ManualClock clock(util::Timestamp(sys_days(2025y / 3 / 1) + 10h));
  EXPECT_EQ(default_timestamp_now(clock), "2025-03-01T10:00:00+00:00");
  clock.advance(120ms);
  EXPECT_EQ(default_timestamp_now(clock), "2025-03-01T10:00:00.120+00:00");
}

TEST(UniversalConnection, FieldWritersAndSecretPrefix) {
  json o = json::object();
  write_connection_options_field(o, {{"b", "2"}, {"a", "1"}});
  write_processes_cards_field(o, true);
  write_connect_timeout_field(o, 30);
  EXPECT_EQ(o.dump(),
            R"({"connect_timeout_secs":30,"connection_options":{"a":"1","b":"2"},"processes_cards":true})");
  EXPECT_TRUE(is_secret_reference("__KEYSTORE_REF__:x"));
  EXPECT_TRUE(is_secret_reference("__KEYSTORE_REF__:"));
  EXPECT_FALSE(is_secret_reference("__KEYSTORE_REF__"));
  EXPECT_FALSE(is_secret_reference("plain"));
}

}  // namespace
}  // namespace tarnwell::models
