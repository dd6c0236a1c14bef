/*
 * Checks the two ways a ConnectionConfig comes about: read from JSON, as an object or an array,
 * and built from a stored UniversalConnection. The reading tests start from minimal() and change a
 * few keys; they cover defaults, error texts, the ssl_mode alias and keeping secrets out of
 * messages. The building tests start from stored() and pass a FakeSecrets in place of the secret
 * store, whose call count shows which values were looked up. A reference that cannot be resolved
 * must fail the whole conversion.
 */
#include "models/connection_config.hpp"

#include <gtest/gtest.h>

#include <map>

#include "observability/log.hpp"

namespace tarnwell::models {
namespace {

using nlohmann::json;

// Returns a new object on each call, so a test can change its copy without affecting the others.
json minimal() {
  return json{
      {"host", "h"}, {"port", 5432}, {"username", "u"}, {"password", "p"}, {"db_source", "postgresql"}};
}

// Keys left out are filled in on reading: a timeout of 10, SSL on with verification, and mode
// "prefer". Optional text fields stay unset.
TEST(ConnectionConfigRead, MinimalObjectTakesDefaults) {
  auto r = deserialize_connection_config(minimal());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->database.has_value());
  EXPECT_EQ(r->connect_timeout, 10u);
  EXPECT_TRUE(r->connection_options.empty());
  EXPECT_TRUE(r->use_ssl);
  EXPECT_TRUE(r->verify_ssl);
  EXPECT_EQ(r->ssl_mode_raw, "prefer");
  EXPECT_EQ(default_ssl_mode(), "prefer");
  EXPECT_FALSE(r->account.has_value());
}

TEST(ConnectionConfigRead, KeysAndValues) {
  struct Case {
    const char* name;
    json patch;         // merged into the minimal object; null removes the key
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"no db_source", {{"db_source", nullptr}}, "missing field `db_source`"},
      {"port 70000", {{"port", 70000}}, "invalid value: integer `70000`, expected u16"},
      {"port -1", {{"port", -1}}, "invalid value: integer `-1`, expected u16"},
      {"port fraction", {{"port", 5432.5}}, "invalid type: floating point `5432.5`, expected u16"},
      {"timeout 0", {{"connect_timeout", 0}}, nullptr},
      {"host null", {{"host", json::object()}}, "invalid type: map, expected a string"},
      {"options not text",
       {{"connection_options", {{"a", 1}}}},
       "invalid type: integer `1`, expected a string"},
      {"db_source variant name", {{"db_source", "MSSQL"}}, nullptr},
      {"db_source alias", {{"db_source", "mariadb"}}, "unknown variant `mariadb`"},
      {"use_ssl null", {{"use_ssl", json::object()}}, "invalid type: map, expected a boolean"},
      {"ssl_mode_raw any text", {{"ssl_mode_raw", "weird"}}, nullptr},
  };
  for (const auto& c : cases) {
    // Since null in a patch removes the key, the table cannot test a null value. The cases named
    // "null" use an empty object instead, and a real null host has its own check in the next test.
    json input = minimal();
    for (const auto& [k, v] : c.patch.items()) {
      if (v.is_null())
        input.erase(k);
      else
        input[k] = v;
    }
    auto r = deserialize_connection_config(input);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // rfind with position 0 tests for a prefix, so a message may go on after the expected text,
      // as for an unknown variant.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << " gave: " << r.error();
    }
  }
}

TEST(ConnectionConfigRead, FirstMissingInCheckOrderAndNulls) {
  json input = minimal();
  input.erase("host");
  input.erase("port");
  // host and port are both missing; the message names host, the first in the order of checking.
  EXPECT_EQ(deserialize_connection_config(input).error(), "missing field `host`");
  input = minimal();
  input["host"] = nullptr;
  // A required key set to null is a wrong type, not a missing field. For the optional database,
  // null simply means unset.
  EXPECT_EQ(deserialize_connection_config(input).error(), "invalid type: null, expected a string");
  input = minimal();
  input["database"] = nullptr;
  EXPECT_FALSE(deserialize_connection_config(input)->database.has_value());
  // A wrong type is reported ahead of a missing field.
  input = minimal();
  input.erase("db_source");
  input["port"] = "x";
  EXPECT_EQ(deserialize_connection_config(input).error().rfind("invalid type: string \"x\"", 0), 0u);
}

TEST(ConnectionConfigRead, SslModeIsAnAliasButOtherSpellingsAreIgnored) {
  json input = minimal();
  input["ssl_mode"] = "require";
  EXPECT_EQ(deserialize_connection_config(input)->ssl_mode_raw, "require");
  // Other spellings count as unknown keys and are dropped without an error, so the default mode
  // and the original host remain.
  input = minimal();
  input["sslModeRaw"] = "disable";
  input["SSL_MODE_RAW"] = "disable";
  input["Host"] = "other";
  auto r = deserialize_connection_config(input);
  EXPECT_EQ(r->ssl_mode_raw, "prefer");
  EXPECT_EQ(r->host, "h");
  input = minimal();
  // Both keys feed one field. Giving them together is a duplicate even though they differ as JSON
  // keys, and the message uses the field's main name.
  input["ssl_mode"] = "require";
  input["ssl_mode_raw"] = "disable";
  EXPECT_EQ(deserialize_connection_config(input).error(), "duplicate field `ssl_mode_raw`");
}

TEST(ConnectionConfigRead, SecretsAreNotEchoed) {
  json input = minimal();
  // Type errors elsewhere quote the value they found. For a secret field that would put the
  // password in the message, so the number must not appear in it.
  input["password"] = 31415926;
  auto r = deserialize_connection_config(input);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().find("31415926"), std::string::npos) << r.error();
  input = minimal();
  input["api_key"] = true;
  EXPECT_EQ(deserialize_connection_config(input).error().find("true"), std::string::npos);
}

TEST(ConnectionConfigRead, ArrayAndOtherForms) {
  // Nine elements here, twelve nulls from the loop and the last two make 23 of the 25 positions.
  // The two left off are verify_ssl and ssl_mode_raw, which take their defaults.
  json a = json::array({"h", 1, "u", "p", nullptr, "sqlite", 3, nullptr, json::object()});
  for (int i = 9; i <= 20; ++i) a.push_back(nullptr);
  a.push_back(false);    // use_ssl
  a.push_back(nullptr);  // ssl_cert_path
  ASSERT_EQ(a.size(), 23u);
  auto r = deserialize_connection_config(a);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->db_source, DbType::SQLite);
  EXPECT_FALSE(r->use_ssl);
  EXPECT_TRUE(r->verify_ssl);
  EXPECT_EQ(r->ssl_mode_raw, "prefer");
  json short_array = a;
  // Index 22 is the last element. 22 elements is one short of the least allowed, 23.
  short_array.erase(22);
  EXPECT_EQ(deserialize_connection_config(short_array).error(),
            "invalid length 22, expected struct ConnectionConfig with 25 elements");
  json long_array = a;
  // 23 plus three makes 26, one more than the struct has, and is refused.
  long_array.push_back(true);
  long_array.push_back("require");
  long_array.push_back("extra");
  EXPECT_FALSE(deserialize_connection_config(long_array).ok());
  // Only the last two may be left off.
  EXPECT_EQ(deserialize_connection_config(json::array({"h", 1, "u", "p", nullptr, "sqlite"})).error(),
            "invalid length 6, expected struct ConnectionConfig with 25 elements");
  json without_use_ssl = a;
  // The first erase moves the last element down to index 21, so the second removes that one too.
  // use_ssl and ssl_cert_path are both gone, leaving 21.
  without_use_ssl.erase(21);
  without_use_ssl.erase(21);
  EXPECT_EQ(deserialize_connection_config(without_use_ssl).error(),
            "invalid length 21, expected struct ConnectionConfig with 25 elements");
  EXPECT_EQ(deserialize_connection_config(json("x")).error(),
            "invalid type: string \"x\", expected struct ConnectionConfig");
}

// The secret store as seen from here: references it knows, with a count of
// lookups.
class FakeSecrets final : public SecretResolver {
 public:
  std::map<std::string, std::string> known;
  int calls = 0;
  // Expects value to begin with the 17-character prefix and looks up what follows:
  // "__KEYSTORE_REF__:c1:password" becomes "c1:password". The call is counted before the lookup,
  // so failed ones count too.
  Result<std::string> resolve(std::string_view value) override {
    ++calls;
    auto it = known.find(std::string(value.substr(kKeystoreRefPrefix.size())));
    if (it == known.end())
      return Err{"secret '" + std::string(value.substr(kKeystoreRefPrefix.size())) + "' not found"};
    return it->second;
  }
};

// A connection with no username, password or SSL mode set by this function. Its api_token
// reference is one no test makes known, so trying to resolve it would fail the conversion.
UniversalConnection stored() {
  UniversalConnection c;
  c.id = "c1";
  c.name = "n";
  c.db_type = DbType::BigQuery;
  c.host = "h";
  c.port = 443;
  c.database = "stored_db";
  c.schema = "s";
  c.server_version_hint = "v";
  c.connection_options = {{"k", "v"}};
  c.warehouse = "w";
  c.role = "r";
  c.project_id = "p";
  c.aws_access_key_id = "AKIA";
  c.aws_region = "eu";
  c.collection = "col";
  c.ca_cert_path = "/ca.pem";
  c.connect_timeout_secs = 33;
  c.api_token = "__KEYSTORE_REF__:c1:api_token";  // not carried
  return c;
}

TEST(ToConnectionConfig, CopiesAndResolves) {
  FakeSecrets secrets;
  secrets.known = {{"c1:password", "pw"}, {"c1:gcp_service_account_key", "{sa}"}, {"c1:api_key", "ak"}};
  UniversalConnection c = stored();
  c.password = "__KEYSTORE_REF__:c1:password";
  c.gcp_service_account_key = "__KEYSTORE_REF__:c1:gcp_service_account_key";
  c.aws_secret_access_key = "plain-secret";
  c.api_key = "__KEYSTORE_REF__:c1:api_key";
  auto r = to_connection_config(c, std::nullopt, secrets);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(secrets.calls, 3);  // the plain value is not looked up; api_token is not carried
  EXPECT_EQ(r->password, "pw");
  // Several fields change name on the way: gcp_service_account_key becomes service_account_key,
  // collection becomes collection_name, and ca_cert_path becomes ssl_cert_path.
  EXPECT_EQ(r->service_account_key, "{sa}");
  EXPECT_EQ(r->aws_secret_access_key, "plain-secret");
  EXPECT_EQ(r->api_key, "ak");
  // username is plain text in the result, so an unset one becomes empty text instead of staying
  // unset.
  EXPECT_EQ(r->username, "");
  EXPECT_EQ(r->database, "stored_db");
  EXPECT_EQ(r->db_source, DbType::BigQuery);
  EXPECT_EQ(r->connect_timeout, 33u);
  EXPECT_EQ(r->server_version_hint, "v");
  EXPECT_EQ(r->connection_options, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(r->collection_name, "col");
  EXPECT_EQ(r->ssl_cert_path, "/ca.pem");
  EXPECT_FALSE(r->account.has_value());
  EXPECT_FALSE(r->bucket_name.has_value());
}

TEST(ToConnectionConfig, AbsentAndEmptySecrets) {
  FakeSecrets secrets;
  UniversalConnection c = stored();
  // Empty text ends up differently by field: password stays empty, while the optional api_key
  // becomes unset. Neither counts as a reference, so nothing is looked up.
  c.password = "";
  c.api_key = "";
  auto r = to_connection_config(c, std::nullopt, secrets);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->password, "");
  EXPECT_FALSE(r->api_key.has_value());
  EXPECT_FALSE(r->service_account_key.has_value());
  EXPECT_EQ(secrets.calls, 0);
  // Sixteen characters without the colon are a plain value.
  c.password = "__KEYSTORE_REF__";
  EXPECT_EQ(to_connection_config(c, std::nullopt, secrets)->password, "__KEYSTORE_REF__");
  EXPECT_EQ(secrets.calls, 0);
}

TEST(ToConnectionConfig, CallerDatabaseWins) {
  FakeSecrets secrets;
  // An empty name from the caller still counts as given and replaces stored_db. The stored name is
  // used when the caller passes nullopt.
  EXPECT_EQ(to_connection_config(stored(), std::string(""), secrets)->database, "");
  EXPECT_EQ(to_connection_config(stored(), std::string("other"), secrets)->database, "other");
  UniversalConnection none = stored();
  none.database.reset();
  EXPECT_FALSE(to_connection_config(none, std::nullopt, secrets)->database.has_value());
}

TEST(ToConnectionConfig, SslModes) {
  FakeSecrets secrets;
  struct Case {
    SslMode mode;
    bool use_ssl, verify_ssl;
    const char* raw;
  };
  // verify_ssl is on for the two verify modes alone. So "prefer" from a stored connection gives
  // verify_ssl false, while a JSON object that leaves out the SSL keys gives "prefer" with
  // verify_ssl true.
  const Case cases[] = {
      {SslMode::Disable, false, false, "disable"},      {SslMode::Prefer, true, false, "prefer"},
      {SslMode::Require, true, false, "require"},       {SslMode::VerifyCa, true, true, "verify-ca"},
      {SslMode::VerifyFull, true, true, "verify-full"},
  };
  for (const auto& c : cases) {
    UniversalConnection u = stored();
    u.ssl_mode = c.mode;
    auto r = to_connection_config(u, std::nullopt, secrets);
    EXPECT_EQ(r->use_ssl, c.use_ssl) << c.raw;
    EXPECT_EQ(r->verify_ssl, c.verify_ssl) << c.raw;
    EXPECT_EQ(r->ssl_mode_raw, c.raw);
  }
}

TEST(ToConnectionConfig, UnresolvableReferenceFailsAndIsNeverPassedOn) {
  FakeSecrets secrets;
  UniversalConnection c = stored();
  c.password = "__KEYSTORE_REF__:c1:password";
  // The capture must exist before the conversion, or the warning would be logged unseen.
  observability::LogCapture capture;
  auto r = to_connection_config(c, std::nullopt, secrets);
  ASSERT_FALSE(r.ok());
  // The conversion neither puts the raw reference in the password nor leaves it empty; it returns
  // an error naming the field and the key.
  EXPECT_EQ(r.error(), "Failed to resolve password from keystore: secret 'c1:password' not found");
  int warnings = 0;
  for (const auto& line : capture.lines()) {
    if (line.find("WARN") != std::string::npos &&
        line.find("tarnwell_core::models::universal_connection") != std::string::npos &&
        line.find("Failed to resolve password from keystore: secret 'c1:password' not found") !=
            std::string::npos)
      ++warnings;
  }
  // The failure is logged exactly once as well as returned, so a second warning for the same field
  // would fail here.
  EXPECT_EQ(warnings, 1);

  // With the password out of the way, the same rule is checked for api_key, whose message must
  // name its own field.
  c.password.reset();
  c.api_key = "__KEYSTORE_REF__:gone";
  EXPECT_EQ(to_connection_config(c, std::nullopt, secrets).error(),
            "Failed to resolve api_key from keystore: secret 'gone' not found");
}

TEST(ToConnectionConfig, FunctionResolverAdapter) {
  // The function receives the whole reference, prefix included, so it cuts off the 17 characters
  // itself to leave "abc".
  FunctionSecretResolver resolver(
      [](std::string_view v) -> Result<std::string> { return std::string(v.substr(17)); });
  auto r = resolve_secret_field(std::string("__KEYSTORE_REF__:abc"), "password", resolver);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "abc");
}

}  // namespace
}  // namespace tarnwell::models
