// Keys and start-up warnings against the real binary: a first secrets key
// moves the saved credentials with the store, and what the storage choices
// imply is logged at start-up.
#include <gtest/gtest.h>
#include <pwd.h>

#include <nlohmann/json.hpp>

#include "server_process.hpp"
#include "storage/database.hpp"
#include "storage/machine_identity.hpp"
#include "storage/sql.hpp"

namespace tarnwell::integration {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kSecretsKey = "operator-key-7f3a9c0e51d2";
constexpr const char* kPassword = "hunter2-secret-password";

// A directory that outlives one server process, so a second can reuse it.
struct KeptDir {
  fs::path path = fs::temp_directory_path() / ("tw-keys-" + std::to_string(::getpid()));
  KeptDir() {
    fs::remove_all(path);
    fs::create_directories(path / "data");
  }
  ~KeptDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

json invoke(const ServerProcess& server, const std::string& token, const std::string& cmd, const json& args) {
  auto r = server.curl({"-H", "x-tarnwell-token: " + token, "-H", "content-type: application/json", "--data",
                        args.dump(), server.url("/api/v1/invoke/" + cmd)});
  json env = json::parse(r.body, nullptr, false);
  if (r.status != 200 || !env.is_object()) return json{{"status", r.status}, {"body", r.body}};
  return env;
}

std::string printed_token(const std::string& out) {
  const std::string marker = "header): ";
  auto at = out.find("[tarnwell-server] API token");
  if (at == std::string::npos) return {};
  auto begin = out.find(marker, at) + marker.size();
  return out.substr(begin, out.find('\n', begin) - begin);
}

bool opens_under(const fs::path& file, const std::string& hex_key) {
  auto c = storage::open_connection(file);
  return c && storage::apply_database_key(c->conn(), hex_key) && storage::verify_database_key(c->conn());
}

TEST(SecretsKeyBinary, FirstSecretsKeyKeepsTheSavedCredentials) {
  KeptDir dir;
  const fs::path data = dir.path / "data";
  std::map<std::string, std::string> env = {
      {"HOME", dir.path.string()},         {"TARNWELL_DATA_DIR", data.string()},
      {"TARNWELL_SECRETS_KEY", "<unset>"}, {"TARNWELL_ALLOW_EMPTY_SECRETS_KEY", "1"},
      {"TARNWELL_API_TOKEN", "<unset>"},
  };
  const json conn = {{"id", "web-1"}, {"name", "Web"},   {"dbType", "postgresql"}, {"host", "127.0.0.1"},
                     {"port", 5432},  {"username", "u"}, {"password", kPassword}};
  std::string token;
  {
    ServerProcess first(env);
    token = printed_token(first.stdout_text());
    ASSERT_EQ(token.size(), 36u) << first.stdout_text();
    json saved = invoke(first, token, "save_universal_connection", {{"connection", conn}});
    ASSERT_EQ(saved["success"], true) << saved.dump();
    first.stop();
  }

  env["TARNWELL_SECRETS_KEY"] = kSecretsKey;
  env["TARNWELL_ALLOW_EMPTY_SECRETS_KEY"] = "<unset>";
  {
    ServerProcess second(env);
    const std::string out = second.stdout_text();
    EXPECT_NE(out.find("Key rotation complete"), std::string::npos) << out;
    // The stored token still reads, so none is generated or printed.
    EXPECT_EQ(printed_token(out), "") << out;
    EXPECT_EQ(out.find("Could not read the stored server API token"), std::string::npos) << out;
    EXPECT_EQ(out.find(kPassword), std::string::npos);
    json record = invoke(second, token, "get_universal_connection", {{"connectionId", "web-1"}});
    ASSERT_EQ(record["success"], true) << record.dump();
    EXPECT_EQ(record["data"]["password"], "__KEYSTORE_REF__:web-1:password");
    // Saving the record again resolves its reference in the secret store.
    json again = invoke(second, token, "save_universal_connection", {{"connection", record["data"]}});
    EXPECT_EQ(again["success"], true) << again.dump();
    second.stop();
  }

  const std::string identity = storage::machine_identity();
  {
    auto c = storage::open_connection(data / "secrets.db");
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(
        storage::apply_database_key(c->conn(), storage::secrets_file_key_hex(identity, kSecretsKey)).ok());
    auto row = c->conn().query_one("SELECT value FROM secrets WHERE id = 'web-1:password'");
    ASSERT_TRUE(row.ok()) << row.error();
    EXPECT_EQ(*row->text(0), kPassword);
  }
  EXPECT_TRUE(opens_under(data / "tarnwell.db", storage::store_key_hex(identity, kSecretsKey)));
  for (const auto& entry : fs::directory_iterator(data)) {
    if (!entry.is_regular_file() || entry.file_size() == 0) continue;
    EXPECT_FALSE(opens_under(entry.path(), storage::store_key_hex(identity, ""))) << entry.path();
    EXPECT_FALSE(opens_under(entry.path(), storage::secrets_file_key_hex(identity, ""))) << entry.path();
  }
  EXPECT_FALSE(fs::exists(storage::legacy_backup_path(data / "tarnwell.db")));
}

TEST(SecretsKeyBinary, KeyringBackendWarnsAtStartUp) {
  // The token comes from the environment, so nothing touches the secret
  // store before the first request.
  ServerProcess server(std::map<std::string, std::string>{{"TARNWELL_SECRETS_BACKEND", "keyring"}});
  const std::string out = server.stdout_text();
  auto warned = out.find("lost at reboot");
  ASSERT_NE(warned, std::string::npos) << out;
  EXPECT_LT(warned, out.find("Tarnwell Server listening"));
  EXPECT_NE(out.rfind("WARN", warned), std::string::npos);
  server.stop();
}

// With no home directory at all, both the data directory and the secrets
// directory end up in the temporary directory; start-up says so.
TEST(SecretsKeyBinary, TemporaryDirectoryFallbacksWarnAtStartUp) {
  if (::getuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  uid_t uid = 4000123;
  while (::getpwuid(uid) != nullptr) ++uid;  // a user without a password-database entry
  KeptDir dir;
  ASSERT_EQ(::chown(dir.path.c_str(), uid, uid), 0);
  // A port already taken: the server logs its start-up, then fails to bind
  // and ends, so nothing is left running.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string d = dir.path.string();
  std::string cmd =
      "ulimit -c 0; cd " + shell_quote(d) + " && env -i PATH=/usr/bin:/bin TMPDIR=" + shell_quote(d) +
      " TARNWELL_SECRETS_KEY=k TARNWELL_API_TOKEN=t NO_COLOR=1 TARNWELL_CONFIG=" +
      shell_quote(d + "/absent.toml") + " TARNWELL_BIND=127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
      " /usr/bin/setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
      " --clear-groups " + TARNWELL_SERVER_BIN + " > " + shell_quote(d + "/stdout") + " 2>&1";
  run_shell(cmd);
  ::close(taken);
  const std::string out = slurp(dir.path / "stdout");
  const auto listening = out.find("Tarnwell Server listening");
  ASSERT_NE(listening, std::string::npos) << out;
  for (const std::string& warning :
       {"Data directory falls back to the temporary directory (" + d + "/tarnwell-server)",
        "Secrets file falls back to the temporary directory (" + d + "/tarnwell/secrets.db)"}) {
    auto at = out.find(warning);
    ASSERT_NE(at, std::string::npos) << warning << "\n" << out;
    EXPECT_LT(at, listening);
    EXPECT_NE(out.rfind("WARN", at), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(dir.path / "tarnwell-server" / "tarnwell.db"));
}

}  // namespace
}  // namespace tarnwell::integration
