// Where the catalogue's secrets go: into the secret store and nowhere else,
// back out only to the record they belong to, and away with their record.
#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"
#include "handlers/auth.hpp"
#include "observability/metrics.hpp"
#include "util/time.hpp"

namespace tarnwell::server::testing {
namespace {
using nlohmann::json;

constexpr const char* kConnPassword = "conn-pw-Quokka-81f3";
constexpr const char* kConnApiKey = "conn-apikey-Narwhal-22c9";
constexpr const char* kHostPassword = "host-pw-Axolotl-5d0e";
constexpr const char* kHostAwsSecret = "host-aws-Pangolin-77ab";
constexpr const char* kLdapPassword = "ldap-bind-Okapi-9e41";
constexpr const char* kAwsSecret = "aws-secret-Tapir-3c12";

json connection(const std::string& id, std::uint16_t port = 5432) {
  return json{{"id", id},     {"name", "conn " + id}, {"db_type", "postgresql"}, {"host", "127.0.0.1"},
              {"port", port}, {"username", "alice"}};
}

TEST_F(CatalogueTest, NoSecretReachesTheStoreOrAReply) {
  json c = connection("c1");
  c["password"] = kConnPassword;
  c["api_key"] = kConnApiKey;
  json saved = ok("save_universal_connection", {{"connection", c}});
  EXPECT_EQ(saved["password"], "__KEYSTORE_REF__:c1:password");
  EXPECT_EQ(saved["api_key"], "__KEYSTORE_REF__:c1:api_key");

  json host = ok("add_host", {{"host",
                               {{"server_name", "h"},
                                {"host", "127.0.0.1"},
                                {"db_source", "mysql"},
                                {"password", kHostPassword},
                                {"aws_secret_access_key", kHostAwsSecret}}}});
  const std::string hid = host["id"];
  EXPECT_EQ(host["password"], "__KEYSTORE_REF__:" + hid + ":password");
  EXPECT_EQ(host["aws_secret_access_key"], "__KEYSTORE_REF__:" + hid + ":aws_secret_access_key");

  json ldap =
      ok("save_auth_profile", {{"profile_name", "dir"},
                               {"auth_type", "ldap"},
                               {"config", {{"host", "127.0.0.1"}, {"bind_password", kLdapPassword}}}});
  json aws = ok(
      "save_auth_profile",
      {{"profile",
        {{"profile_name", "cloud"}, {"auth_type", "aws"}, {"config", {{"secret_access_key", kAwsSecret}}}}}});

  std::string replies = saved.dump() + host.dump() + ldap.dump() + aws.dump();
  for (const char* cmd : {"get_universal_connections", "get_hosts", "get_auth_profiles"})
    replies += ok(cmd).dump();
  replies += ok("get_universal_connection", {{"connectionId", "c1"}}).dump();
  replies += ok("get_auth_profile", {{"id", ldap}}).dump();

  const std::string stored = dump_store();
  EXPECT_NE(stored.find("__KEYSTORE_REF__:c1:password"), std::string::npos) << "the dump reads the rows";
  for (const char* s :
       {kConnPassword, kConnApiKey, kHostPassword, kHostAwsSecret, kLdapPassword, kAwsSecret}) {
    EXPECT_EQ(stored.find(s), std::string::npos) << s << " is in the store";
    EXPECT_EQ(replies.find(s), std::string::npos) << s << " is in a reply";
  }
  EXPECT_EQ(secret("c1:password"), kConnPassword);
  EXPECT_EQ(secret("c1:api_key"), kConnApiKey);
  EXPECT_EQ(secret(hid + ":password"), kHostPassword);
  EXPECT_EQ(secret(hid + ":aws_secret_access_key"), kHostAwsSecret);
  EXPECT_EQ(secret(std::to_string(ldap.get<long>()) + ":bind_password"), kLdapPassword);
  EXPECT_EQ(secret(std::to_string(aws.get<long>()) + ":secret_access_key"), kAwsSecret);

  json p = ok("get_auth_profile", {{"id", ldap}});
  EXPECT_EQ(p["config"]["bind_password"], handlers::kSecretMask);
  json hosts = ok("get_hosts");
  for (const auto& e : hosts) {
    if (e["id"] == hid) {
      EXPECT_EQ(e["password"], true);
    }
  }
}

TEST_F(CatalogueTest, AReferenceIsHonouredOnlyForItsOwnRecord) {
  QuietListener victim, attacker;
  json c = connection("victim", victim.port());
  c["password"] = kConnPassword;
  ok("save_universal_connection", c);
  const std::string ref = "__KEYSTORE_REF__:victim:password";

  struct Case {
    const char* what;
    const char* cmd;
    json args;
  };
  json other_id = connection("attacker", attacker.port());
  other_id["password"] = ref;
  json same_id_other_port = connection("victim", attacker.port());
  same_id_other_port["password"] = ref;
  json field_swap = connection("victim", victim.port());
  field_swap["api_key"] = ref;
  json unsaved_id = connection("", attacker.port());
  unsaved_id["password"] = ref;
  json config = {{"host", "127.0.0.1"},
                 {"port", attacker.port()},
                 {"username", "alice"},
                 {"password", ref},
                 {"db_source", "postgresql"}};
  json host_doc = {{"id", "h2"}, {"host", "127.0.0.1"}, {"port", attacker.port()}, {"password", ref}};
  const Case cases[] = {
      {"test under another id", "test_universal_connection", other_id},
      {"browse under another id", "browse_databases", {{"connection", other_id}}},
      {"tables under another id", "browse_tables", {{"connection", other_id}, {"database", "x"}}},
      {"same id, another port", "test_universal_connection", same_id_other_port},
      {"reference under another field", "test_universal_connection", field_swap},
      {"save under another id", "save_universal_connection", other_id},
      {"save with an empty id", "save_universal_connection", unsaved_id},
      {"host config test", "test_database_connection", {{"config", config}}},
      {"host saved with it", "add_host", {{"host", host_doc}}},
  };
  for (const auto& k : cases) EXPECT_EQ(err(k.cmd, k.args), handlers::kForeignReference) << k.what;
  EXPECT_TRUE(attacker.drain().empty()) << "something reached the attacker's port";
  EXPECT_TRUE(victim.drain().empty());
  // Nothing was copied: the refused saves left no row and no secret behind.
  EXPECT_FALSE(secret("attacker:password"));
  EXPECT_EQ(err("get_universal_connection", {{"connectionId", "attacker"}})
                .rfind("connection 'attacker' not found", 0),
            0u);
}

// A stored record may not be moved to another kind, address or user while
// keeping its secret: the move and the browse that would follow are both
// refused, so the stored secret never reaches the new address.
TEST_F(CatalogueTest, AStoredConnectionMovedElsewhereMustCarryNewSecrets) {
  PasswordRecorder here, elsewhere("127.0.0.2");
  struct Case {
    const char* id;
    json stored;  // changes to connection(id) as first saved
    json moved;   // changes made by the second save
  };
  const Case cases[] = {
      {"port", {{"port", closed_port()}}, {{"port", here.port()}}},
      {"host", {{"port", elsewhere.port()}}, {{"host", "127.0.0.2"}}},
      {"kind", {{"db_type", "mysql"}, {"port", here.port()}}, {{"db_type", "postgresql"}}},
      {"user", {{"port", here.port()}}, {{"username", "mallory"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    json c = connection(k.id);
    c["ssl_mode"] = "disable";
    c.update(k.stored);
    c["password"] = kConnPassword;
    ok("save_universal_connection", c);
    const json before = ok("get_universal_connection", {{"connectionId", k.id}});

    json moved = before;
    moved.update(k.moved);
    EXPECT_EQ(err("save_universal_connection", {{"connection", moved}}), handlers::kForeignReference);
    EXPECT_EQ(ok("get_universal_connection", {{"connectionId", k.id}}), before) << "the refused save stored";
    EXPECT_EQ(err("browse_databases", {{"connection", moved}}), handlers::kForeignReference);
    EXPECT_EQ(err("test_universal_connection", moved), handlers::kForeignReference);
    EXPECT_EQ(secret(std::string(k.id) + ":password"), kConnPassword);

    // Unchanged kind, address and user keep the reference.
    json renamed = before;
    renamed["name"] = "renamed";
    EXPECT_EQ(ok("save_universal_connection", renamed)["password"], before["password"]);
  }
  EXPECT_EQ(here.received().find(kConnPassword), std::string::npos);
  EXPECT_EQ(elsewhere.received().find(kConnPassword), std::string::npos);

  // Moved with a new password, the record is saved and the new password is
  // the one the new address is sent.
  json moved = ok("get_universal_connection", {{"connectionId", "port"}});
  moved["port"] = here.port();
  moved["password"] = "moved-pw-Ibex-31d0";
  EXPECT_EQ(ok("save_universal_connection", moved)["port"], here.port());
  EXPECT_EQ(secret("port:password"), "moved-pw-Ibex-31d0");
  moved["password"] = "__KEYSTORE_REF__:port:password";
  EXPECT_NE(err("browse_databases", {{"connection", moved}}), handlers::kForeignReference);
  const std::string sent = here.received();
  EXPECT_NE(sent.find("moved-pw-Ibex-31d0"), std::string::npos) << "the recorder saw no password";
  EXPECT_EQ(sent.find(kConnPassword), std::string::npos);
}

TEST_F(CatalogueTest, AStoredHostMovedElsewhereMustCarryNewSecrets) {
  PasswordRecorder here, elsewhere("127.0.0.2");
  struct Case {
    const char* id;
    json stored;
    json moved;
  };
  const Case cases[] = {
      {"hp", {{"port", closed_port()}}, {{"port", here.port()}}},
      {"hh", {{"port", elsewhere.port()}}, {{"host", "127.0.0.2"}}},
      {"hk", {{"db_source", "mysql"}, {"port", here.port()}}, {{"db_source", "postgresql"}}},
      {"hu", {{"port", here.port()}}, {{"username", "mallory"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    json h = {{"id", k.id},          {"server_name", k.id},       {"host", "127.0.0.1"},
              {"username", "alice"}, {"db_source", "postgresql"}, {"password", kHostPassword}};
    h.update(k.stored);
    const json before = ok("add_host", {{"host", h}});
    const json listed = ok("get_hosts");

    json moved = before;
    moved.update(k.moved);
    EXPECT_EQ(err("update_host", {{"host", moved}}), handlers::kForeignReference);
    EXPECT_EQ(ok("get_hosts"), listed) << "the refused save stored";
    json cfg = {{"host", moved["host"]},           {"port", moved["port"]},
                {"username", moved["username"]},   {"password", before["password"]},
                {"db_source", moved["db_source"]}, {"use_ssl", false}};
    EXPECT_EQ(err("test_database_connection", {{"config", cfg}}), handlers::kForeignReference);
    EXPECT_EQ(secret(std::string(k.id) + ":password"), kHostPassword);
  }
  // New credentials: a new user name alone would move the stored password.
  EXPECT_EQ(err("update_host_credentials", {{"hostId", "hp"}, {"username", "mallory"}}),
            handlers::kForeignReference);
  json both = ok("update_host_credentials", {{"hostId", "hp"}, {"username", "mallory"}, {"password", "pw2"}});
  EXPECT_EQ(both["username"], "mallory");
  EXPECT_EQ(secret("hp:password"), "pw2");
  EXPECT_EQ(here.received().find(kHostPassword), std::string::npos);
  EXPECT_EQ(elsewhere.received().find(kHostPassword), std::string::npos);
}

TEST_F(CatalogueTest, AnOwnReferenceIsResolvedForItsRecord) {
  const auto file = dir_ / "data.sqlite";
  {
    auto h = storage::open_connection(file);
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(h->conn().execute_batch("CREATE TABLE people (id INTEGER PRIMARY KEY, email TEXT)").ok());
  }
  json c = {{"id", "lite"},          {"name", "lite"}, {"db_type", "sqlite"},
            {"host", file.string()}, {"port", 0},      {"password", "lite-pw"}};
  json saved = ok("save_universal_connection", c);
  json t = ok("test_universal_connection", saved);
  EXPECT_EQ(t["success"], true) << t.dump();
  // Saving the record as read back stores the same secret again.
  ok("save_universal_connection", ok("get_universal_connection", {{"connection_id", "lite"}}));
  EXPECT_EQ(secret("lite:password"), "lite-pw");

  json host =
      ok("add_host",
         {{"host", {{"id", "hl"}, {"host", file.string()}, {"db_source", "sqlite"}, {"password", "p"}}}});
  json cfg = {{"host", file.string()},
              {"port", 0},
              {"username", ""},
              {"password", host["password"]},
              {"db_source", "sqlite"}};
  EXPECT_EQ(ok("test_database_connection", {{"config", cfg}})["success"], true);
  cfg["host"] = (dir_ / "other.sqlite").string();
  EXPECT_EQ(err("test_database_connection", cfg), handlers::kForeignReference);
}

TEST_F(CatalogueTest, DeletingARecordDeletesItsSecrets) {
  json c = connection("gone");
  c["password"] = "a";
  c["ldap_bind_password"] = "b";
  ok("save_universal_connection", c);
  ASSERT_TRUE(secret("gone:password"));
  EXPECT_TRUE(ok("delete_universal_connection", {{"connectionId", "gone"}}).is_null());
  EXPECT_FALSE(secret("gone:password"));
  EXPECT_FALSE(secret("gone:ldap_bind_password"));

  ok("add_host", {{"host", {{"id", "h1"}, {"host", "x"}, {"password", "p1"}, {"api_token", "t1"}}}});
  ok("add_host", {{"host", {{"id", "h2"}, {"host", "x"}, {"password", "p2"}}}});
  ok("add_host", {{"host", {{"id", "h3"}, {"host", "x"}, {"password", "p3"}}}});
  ok("delete_host", {{"hostId", "h1"}});
  EXPECT_FALSE(secret("h1:password"));
  EXPECT_FALSE(secret("h1:api_token"));
  EXPECT_EQ(ok("bulk_delete_hosts", {{"hostIds", {"h2", "nope"}}}), json({{"deleted", 1}}));
  EXPECT_FALSE(secret("h2:password"));
  EXPECT_EQ(secret("h3:password"), "p3");

  json id = ok("save_auth_profile",
               {{"profile_name", "n"}, {"auth_type", "azure"}, {"config", {{"client_secret", "cs"}}}});
  const std::string sid = std::to_string(id.get<long>()) + ":client_secret";
  ASSERT_EQ(secret(sid), "cs");
  ok("delete_auth_profile", {{"id", id}});
  EXPECT_FALSE(secret(sid));

  // The reset removes the remaining records and their secrets, in one go.
  json pid = ok("save_auth_profile",
                {{"profile_name", "n"}, {"auth_type", "ldap"}, {"config", {{"bind_password", "bp"}}}});
  EXPECT_TRUE(ok("reset_database").is_null());
  EXPECT_FALSE(secret("h3:password"));
  EXPECT_FALSE(secret(std::to_string(pid.get<long>()) + ":bind_password"));
  EXPECT_EQ(ok("get_hosts"), json::array());
  EXPECT_EQ(ok("get_auth_profiles"), json::array());
}

TEST_F(CatalogueTest, EditingAProfileWithoutItsSecretKeepsIt) {
  json id = ok("save_auth_profile", {{"profile_name", "dir"},
                                     {"auth_type", "ldap"},
                                     {"config", {{"host", "h"}, {"bind_password", "first"}}}});
  const std::string sid = std::to_string(id.get<long>()) + ":bind_password";
  const std::string ref = "__KEYSTORE_REF__:" + sid;
  auto stored_config = [&] {
    auto g = db_->lock();
    return json::parse(
        *g->query_one("SELECT config_json FROM auth_profiles WHERE id = ?1", {id.get<long>()})->text(0));
  };
  EXPECT_EQ(stored_config()["bind_password"], ref);

  for (json secret_value : {json(handlers::kSecretMask), json(""), json(nullptr)}) {
    ok("update_auth_profile", {{"id", id},
                               {"profile_name", "dir2"},
                               {"auth_type", "ldap"},
                               {"config", {{"host", "h2"}, {"bind_password", secret_value}}}});
    EXPECT_EQ(stored_config()["bind_password"], ref) << secret_value.dump();
    EXPECT_EQ(secret(sid), "first");
  }
  ok("update_auth_profile",
     {{"id", id}, {"profile_name", "dir"}, {"auth_type", "ldap"}, {"config", {{"host", "h"}}}});
  EXPECT_EQ(stored_config()["bind_password"], ref);

  ok("update_auth_profile",
     {{"id", id}, {"profile_name", "dir"}, {"auth_type", "ldap"}, {"config", {{"bind_password", "second"}}}});
  EXPECT_EQ(secret(sid), "second");
  EXPECT_EQ(stored_config()["bind_password"], ref);

  EXPECT_EQ(err("update_auth_profile", {{"id", 999},
                                        {"profile_name", "x"},
                                        {"auth_type", "ldap"},
                                        {"config", {{"bind_password", "orphan"}}}}),
            "auth profile 999 not found");
  EXPECT_FALSE(secret("999:bind_password"));
}

TEST_F(CatalogueTest, AProfileWhoseSecretCannotBeStoredLeavesNothing) {
  auto ops = handlers::default_secret_ops();
  ops.put = [](std::string_view, std::string_view) -> Status { return Err{std::string("vault offline")}; };
  handlers::set_secret_ops_for_tests(ops);
  EXPECT_EQ(err("save_auth_profile",
                {{"profile_name", "n"}, {"auth_type", "ldap"}, {"config", {{"bind_password", "zz-Secret"}}}}),
            "failed to store bind_password in secret store: vault offline");
  EXPECT_EQ(ok("get_auth_profiles"), json::array());
  EXPECT_EQ(dump_store().find("zz-Secret"), std::string::npos);
  // A connection whose secret cannot be stored writes no row either.
  json c = connection("c");
  c["password"] = "pw";
  EXPECT_EQ(err("save_universal_connection", c), "failed to store password in secret store: vault offline");
  EXPECT_EQ(ok("get_universal_connections"), json::array());
}

TEST(SecretCache, AnswersForFiveMinutesAndForgetsRewrittenSecrets) {
  util::ManualClock clock;
  handlers::SecretCache cache(clock);
  int calls = 0;
  std::string value = "v1";
  auto store = [&](std::string_view) -> Result<std::string> {
    ++calls;
    return value;
  };
  auto& m = observability::metrics();
  const double hits0 = m.value("tarnwell_secret_cache_hits_total");
  const double misses0 = m.value("tarnwell_secret_cache_misses_total");
  auto lookup = [&] {
    std::optional<std::string> f = std::string("__KEYSTORE_REF__:x:password");
    EXPECT_TRUE(cache.resolve(f, store).ok());
    return *f;
  };
  EXPECT_EQ(lookup(), "v1");
  clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(lookup(), "v1");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m.value("tarnwell_secret_cache_hits_total") - hits0, 1);
  clock.advance(std::chrono::seconds(1));
  value = "v2";
  EXPECT_EQ(lookup(), "v2");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(m.value("tarnwell_secret_cache_misses_total") - misses0, 2);

  value = "v3";
  cache.forget("x:password");
  EXPECT_EQ(lookup(), "v3");
  EXPECT_EQ(calls, 3);

  // Plain values and absent fields never reach the store.
  std::optional<std::string> plain = std::string("plain"), none;
  EXPECT_TRUE(cache.resolve(plain, store).ok());
  EXPECT_TRUE(cache.resolve(none, store).ok());
  EXPECT_EQ(*plain, "plain");
  EXPECT_EQ(calls, 3);

  // Expired entries are freed by later insertions.
  std::optional<std::string> other = std::string("__KEYSTORE_REF__:y:password");
  clock.advance(std::chrono::seconds(301));
  EXPECT_TRUE(cache.resolve(other, store).ok());
  EXPECT_EQ(cache.size(), 1u);

  auto failing = [](std::string_view) -> Result<std::string> {
    return Err{std::string("secret 'z' not found")};
  };
  std::optional<std::string> missing = std::string("__KEYSTORE_REF__:z");
  EXPECT_EQ(cache.resolve(missing, failing).error(),
            "failed to resolve secret from store: secret 'z' not found");
  EXPECT_EQ(*missing, "__KEYSTORE_REF__:z");
}

TEST_F(CatalogueTest, ReStoringASecretIsSeenAtOnce) {
  json c = connection("rc");
  c["password"] = "old";
  json saved = ok("save_universal_connection", c);
  models::UniversalConnection rec = *models::universal_connection_from_value(saved);
  ASSERT_TRUE(handlers::resolve_connection_secrets(rec).ok());
  EXPECT_EQ(rec.password, "old");
  c["password"] = "new";
  ok("save_universal_connection", c);
  rec = *models::universal_connection_from_value(saved);
  ASSERT_TRUE(handlers::resolve_connection_secrets(rec).ok());
  EXPECT_EQ(rec.password, "new");
  ok("delete_universal_connection", {{"connectionId", "rc"}});
  rec = *models::universal_connection_from_value(saved);
  EXPECT_EQ(handlers::resolve_connection_secrets(rec).error(),
            "failed to resolve secret from store: secret 'rc:password' not found");
}

}  // namespace
}  // namespace tarnwell::server::testing
