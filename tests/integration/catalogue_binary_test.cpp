// The catalogue over HTTP against the real binary: records saved, read,
// listed and deleted, replies and the store free of the secrets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server_process.hpp"
#include "storage/database.hpp"
#include "storage/machine_identity.hpp"
#include "storage/sql.hpp"
#include "support/loopback.hpp"

namespace tarnwell::integration {
namespace {
using nlohmann::json;

json invoke(const ServerProcess& server, const std::string& cmd, const json& args) {
  auto r = server.curl({"-H", "x-tarnwell-token: " + server.token(), "-H", "content-type: application/json",
                        "--data", args.dump(), server.url("/api/v1/invoke/" + cmd)});
  EXPECT_EQ(r.status, 200) << cmd << ": " << r.body;
  json env = json::parse(r.body, nullptr, false);
  EXPECT_TRUE(env.is_object()) << r.body;
  return env;
}

TEST(CatalogueBinary, RecordsRoundTripWithoutTheirSecrets) {
  ServerProcess server;
  const std::string pw = "http-pw-Wombat-4411", host_pw = "http-host-Dingo-0a7c",
                    bind_pw = "http-ldap-Kiwi-6e02";
  std::string replies;
  auto call = [&](const std::string& cmd, const json& args) {
    json env = invoke(server, cmd, args);
    replies += env.dump();
    EXPECT_EQ(env["success"], true) << cmd << ": " << env.dump();
    return env["data"];
  };

  json conn = {{"id", "web-1"}, {"name", "Web"},   {"dbType", "postgresql"}, {"host", "127.0.0.1"},
               {"port", 5432},  {"username", "u"}, {"password", pw}};
  json saved = call("save_universal_connection", {{"connection", conn}});
  EXPECT_EQ(saved["password"], "__KEYSTORE_REF__:web-1:password");
  EXPECT_EQ(call("get_universal_connection", {{"connectionId", "web-1"}})["password"], saved["password"]);
  EXPECT_EQ(call("get_universal_connections", json::object()).size(), 1u);

  json host = call("add_host", {{"host",
                                 {{"serverName", "Files"},
                                  {"dbSource", "sqlite"},
                                  {"host", "/nonexistent.db"},
                                  {"password", host_pw}}}});
  const std::string hid = host["id"];
  json hosts = call("get_hosts", json::object());
  EXPECT_EQ(hosts.size(), 2u);

  json pid = call("save_auth_profile", {{"profileName", "dir"},
                                        {"authType", "ldap"},
                                        {"config", {{"host", "127.0.0.1"}, {"bind_password", bind_pw}}}});
  json profile = call("get_auth_profile", {{"id", pid}});
  EXPECT_EQ(profile["config"]["bind_password"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  call("update_auth_profile",
       {{"id", pid}, {"profileName", "dir2"}, {"authType", "ldap"}, {"config", profile["config"]}});
  EXPECT_EQ(call("get_auth_profiles", json::object())[0]["profile_name"], "dir2");

  for (const auto& s : {pw, host_pw, bind_pw}) EXPECT_EQ(replies.find(s), std::string::npos) << s;

  // Another record's reference is refused over HTTP too.
  json foreign = conn;
  foreign["id"] = "web-2";
  foreign["password"] = "__KEYSTORE_REF__:web-1:password";
  json refused = invoke(server, "save_universal_connection", foreign);
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["error"], "secret reference does not belong to this connection");

  call("delete_universal_connection", {{"connectionId", "web-1"}});
  call("delete_host", {{"hostId", hid}});
  call("delete_auth_profile", {{"id", pid}});
  EXPECT_EQ(call("get_hosts", json::object()), json::array());
  server.stop();

  // The whole store, read with its own key, holds none of the secrets.
  const auto file = server.dir() / "data" / "tarnwell.db";
  auto c = storage::open_connection(file);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(
      storage::apply_database_key(c->conn(), storage::store_key_hex(storage::machine_identity(),
                                                                    "integration-test-key-0123456789abcdef"))
          .ok());
  auto tables = c->conn().query_all("SELECT name FROM sqlite_master WHERE type = 'table'");
  ASSERT_TRUE(tables.ok()) << tables.error();
  std::string dump;
  for (const auto& t : *tables) {
    auto rows = c->conn().query_all("SELECT * FROM \"" + *t.text(0) + "\"");
    ASSERT_TRUE(rows.ok());
    for (const auto& r : *rows)
      for (std::size_t i = 0; i < r.size(); ++i)
        if (auto s = r.at(i).as_text()) dump += *s;
  }
  EXPECT_FALSE(dump.empty());
  for (const auto& s : {pw, host_pw, bind_pw}) EXPECT_EQ(dump.find(s), std::string::npos) << s;
}

// The diagnosis answers over HTTP, and every coming-soon notice links to a
// page this server serves itself.
TEST(CatalogueBinary, DiagnosisAndComingSoonLinks) {
  ServerProcess server;
  const auto port = test_support::unused_loopback_port();
  json diag = invoke(server, "run_connection_test",
                     {{"config",
                       {{"host", "127.0.0.1"},
                        {"port", port},
                        {"username", "u"},
                        {"password", "p"},
                        {"dbSource", "mysql"}}}});
  ASSERT_EQ(diag["success"], true) << diag.dump();
  EXPECT_EQ(diag["data"]["status"], "Failed");
  EXPECT_EQ(diag["data"]["phases"][0]["message"],
            "Cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused (os error 111)");

  const std::pair<const char*, json> notices[] = {
      {"add_host", {{"host", {{"host", "h"}, {"dbSource", "snowflake"}}}}},
      {"test_database_connection",
       {{"config",
         {{"host", "h"}, {"port", 1}, {"username", "u"}, {"password", "p"}, {"dbSource", "bigquery"}}}}},
      {"get_masking_rules", json::object()},
  };
  for (const auto& [cmd, args] : notices) {
    json env = invoke(server, cmd, args);
    ASSERT_EQ(env["success"], false) << cmd;
    const std::string text = env["error"];
    ASSERT_EQ(text.rfind("UPGRADE_REQUIRED::coming_soon::", 0), 0u) << text;
    const std::string link = text.substr(text.rfind("::") + 2);
    ASSERT_EQ(link.rfind("/", 0), 0u) << cmd << " links outside the server: " << link;
    EXPECT_EQ(server.curl({server.url(link)}).status, 200) << cmd << " " << link;
  }
}

}  // namespace
}  // namespace tarnwell::integration
