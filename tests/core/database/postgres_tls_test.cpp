#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "database/connector.hpp"
#include "server_env.hpp"

namespace tarnwell::database {
namespace {

namespace fs = std::filesystem;
using testing::server_env;
using testing::ServerEnv;

std::string admin_query(const ServerEnv& env, const std::string& sql) {
  const std::string port = std::to_string(env.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* vals[] = {env.host.c_str(), port.c_str(), env.user.c_str(), env.password.c_str(),
                        "postgres",       "disable",    nullptr};
  PGconn* c = PQconnectdbParams(keys, vals, 0);
  std::string out;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

// A private CA and a server certificate for 127.0.0.1, made with openssl, and
// TLS switched on in the test server for the length of the suite.
class PostgresTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new std::optional<ServerEnv>(server_env("TARNWELL_TEST_PG_"));
    dir_ = new fs::path(fs::temp_directory_path() / ("tw_tls_" + std::to_string(::getpid())));
    if (!*env_) return;
    fs::create_directories(*dir_);
    ::chmod(dir_->c_str(), 0755);
    const std::string d = dir_->string();
    const std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tw-test-ca -keyout ca.key -out ca.pem "
        "&& "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tw-other-ca -keyout other.key -out "
        "other.pem && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
        "-out server.crt";
    ok_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    if (!ok_) return;
    // The server reads its key only when it owns it and nobody else can.
    struct stat data {};
    const char* sock = std::getenv("TARNWELL_TEST_PG_SOCKET_DIR");
    if (sock && ::stat((std::string(sock) + "/data").c_str(), &data) == 0) {
      for (const char* f : {"server.key", "server.crt"}) {
        if (::chown((d + "/" + f).c_str(), data.st_uid, data.st_gid) != 0) {
          // Not root: the files are ours and the server runs as us.
        }
      }
    }
    ::chmod((d + "/server.key").c_str(), 0600);
    const auto& e = **env_;
    admin_query(e, "ALTER SYSTEM SET ssl_cert_file = '" + d + "/server.crt'");
    admin_query(e, "ALTER SYSTEM SET ssl_key_file = '" + d + "/server.key'");
    admin_query(e, "ALTER SYSTEM SET ssl = on");
    admin_query(e, "SELECT pg_reload_conf()");
    // The reload is a signal: wait until a new session sees it.
    for (int i = 0; i < 200 && admin_query(e, "SHOW ssl") != "on"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ok_ = admin_query(e, "SHOW ssl") == "on";
  }
  static void TearDownTestSuite() {
    if (*env_) {
      admin_query(**env_, "ALTER SYSTEM RESET ssl");
      admin_query(**env_, "ALTER SYSTEM RESET ssl_cert_file");
      admin_query(**env_, "ALTER SYSTEM RESET ssl_key_file");
      admin_query(**env_, "SELECT pg_reload_conf()");
    }
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete env_;
    delete dir_;
  }

  ConnectionConfig config(bool verify, std::string mode, std::optional<std::string> ca) const {
    const auto& e = **env_;
    ConnectionConfig c;
    c.host = e.host;
    c.port = e.port;
    c.username = e.user;
    c.password = e.password;
    c.database = "postgres";
    c.use_ssl = true;
    c.verify_ssl = verify;
    c.ssl_mode_raw = std::move(mode);
    c.ssl_cert_path = std::move(ca);
    return c;
  }

  static std::optional<ServerEnv>* env_;
  static fs::path* dir_;
  static bool ok_;
};

std::optional<ServerEnv>* PostgresTlsTest::env_ = nullptr;
fs::path* PostgresTlsTest::dir_ = nullptr;
bool PostgresTlsTest::ok_ = false;

TEST_F(PostgresTlsTest, ModesCaFilesAndHostVerification) {
  TW_REQUIRE_SERVER(*env_, "TARNWELL_TEST_PG_");
  ASSERT_TRUE(ok_) << "could not generate certificates or enable TLS on the test server";
  const std::string ca = (*dir_ / "ca.pem").string(), other = (*dir_ / "other.pem").string();
  auto encrypted = [](DatabaseConnector& c) {
    auto r = c.execute_query("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    return r.ok() && !r->empty() && r->at(0).at("ssl") == true;
  };
  for (const DbType kind : {DbType::PostgreSQL, DbType::Redshift}) {
    {
      auto c = std::move(create_connector(kind)).value();
      auto r = c->connect(config(true, "verify-full", ca));
      ASSERT_TRUE(r.ok()) << database_error_display(r.error());
      EXPECT_TRUE(encrypted(*c));
    }
    {
      auto c = std::move(create_connector(kind)).value();
      ASSERT_TRUE(c->connect(config(false, "require", std::nullopt)).ok());
      EXPECT_TRUE(encrypted(*c));
    }
    for (const auto& wrong : {std::optional<std::string>(other), std::optional<std::string>()}) {
      // A foreign CA, or none (the system bundle): verification must fail.
      auto c = std::move(create_connector(kind)).value();
      auto r = c->connect(config(true, "verify-full", wrong));
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message.find("certificate verify failed"), std::string::npos) << r.error().message;
    }
  }
  // The certificate names 127.0.0.1, not localhost: host-name verification refuses.
  auto named = config(true, "verify-full", ca);
  named.host = "localhost";
  auto c = std::move(create_connector(DbType::PostgreSQL)).value();
  auto r = c->connect(named);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("does not match host name"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace tarnwell::database
