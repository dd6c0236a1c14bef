#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "database/connector.hpp"
#include "server_env.hpp"
#include "support/loopback.hpp"

namespace tarnwell::database {
namespace {

namespace fs = std::filesystem;
using testing::server_env;
using testing::ServerEnv;

std::uint16_t free_port() { return test_support::unused_loopback_port(); }

// MariaDB reads its certificate and key only at start (FLUSH SSL reloads the
// same files), so the suite runs a MariaDB of its own: a private CA and a
// server certificate for 127.0.0.1 made with openssl, a second certificate
// from that CA for another address, and a server started with TLS on a free
// loopback port. It runs without grant tables: TLS, not the login, is under
// test here.
class MySqlTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new std::optional<ServerEnv>(server_env("TARNWELL_TEST_MYSQL_"));
    dir_ = new fs::path(fs::temp_directory_path() / ("tw_mytls_" + std::to_string(::getpid())));
    setup_error_ = new std::string;
    if (!*env_) return;
    fs::create_directories(*dir_);
    ::chmod(dir_->c_str(), 0755);
    const std::string d = dir_->string();
    const std::string certs =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tw-test-ca -keyout ca.key -out ca.pem "
        "&& "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tw-other-ca -keyout other.key -out "
        "other.pem && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
        "-out server.crt && "
        "openssl req -new -key server.key -subj /CN=127.0.0.9 -out elsewhere.csr && "
        "printf 'subjectAltName=IP:127.0.0.9\\n' > other-ext.cnf && "
        "openssl x509 -req -in elsewhere.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile "
        "other-ext.cnf -out elsewhere.crt && chmod 644 *.pem *.crt && chmod 600 server.key";
    if (std::system(("(" + certs + ") >/dev/null 2>&1").c_str()) != 0) {
      *setup_error_ = "openssl failed";
      return;
    }
    // As root the server runs as the packages' system user and must own its
    // files; otherwise it runs as us.
    std::string user;
    if (::geteuid() == 0) {
      if (passwd* pw = ::getpwnam("mysql")) {
        user = " --user=mysql";
        fs::create_directories(*dir_ / "data");
        for (const char* f : {"server.key", "server.crt", "elsewhere.crt", "ca.pem", "data"}) {
          if (::chown((d + "/" + f).c_str(), pw->pw_uid, pw->pw_gid) != 0) *setup_error_ = "chown failed";
        }
      }
    }
    if (std::system(("mariadb-install-db --no-defaults" + user + " --datadir='" + d +
                     "/data' --auth-root-authentication-method=normal --skip-test-db >'" + d +
                     "/install.log' 2>&1")
                        .c_str()) != 0) {
      *setup_error_ = "mariadb-install-db failed, see " + d + "/install.log";
      return;
    }
    port_ = free_port();
    const std::string start = "setsid mariadbd --no-defaults" + user + " --datadir='" + d +
                              "/data' --port=" + std::to_string(port_) +
                              " --bind-address=127.0.0.1 --socket='" + d + "/data/mysqld.sock' --pid-file='" +
                              d + "/data/mysqld.pid' --skip-name-resolve --skip-grant-tables --ssl-ca='" + d +
                              "/ca.pem' --ssl-cert='" + d + "/@CERT@' --ssl-key='" + d +
                              "/server.key' </dev/null >'" + d + "/server.log' 2>&1 &";
    start_command_ = new std::string(start);
    started_ = restart("server.crt");
  }
  static void TearDownTestSuite() {
    stop();
    std::error_code ec;
    if (dir_) fs::remove_all(*dir_, ec);
    delete env_;
    delete dir_;
    delete setup_error_;
    delete start_command_;
    env_ = nullptr;
    dir_ = nullptr;
    setup_error_ = nullptr;
    start_command_ = nullptr;
  }

  static void stop() {
    std::ifstream pidfile(*dir_ / "data" / "mysqld.pid");
    pid_t pid = 0;
    if (!(pidfile >> pid) || pid <= 0) return;
    ::kill(pid, SIGTERM);
    // Gone once the pid file is removed.
    for (int i = 0; i < 400 && fs::exists(*dir_ / "data" / "mysqld.pid"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // (Re)starts the suite's server presenting `cert`; true once it answers.
  static bool restart(const std::string& cert) {
    stop();
    std::string cmd = *start_command_;
    cmd.replace(cmd.find("@CERT@"), 6, cert);
    if (std::system(cmd.c_str()) != 0) return false;
    for (int i = 0; i < 600; ++i) {
      MYSQL* db = mysql_init(nullptr);
      const bool up = mysql_real_connect(db, "127.0.0.1", "root", "", nullptr, port_, nullptr, 0) != nullptr;
      mysql_close(db);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    *setup_error_ = "the TLS server did not start, see " + dir_->string() + "/server.log";
    return false;
  }

  ConnectionConfig config(bool use_ssl, bool verify, std::string mode, std::optional<std::string> ca) const {
    ConnectionConfig c;
    c.host = "127.0.0.1";
    c.port = port_;
    c.username = "root";
    c.password = "";
    c.db_source = DbType::MySQL;
    c.use_ssl = use_ssl;
    c.verify_ssl = verify;
    c.ssl_mode_raw = std::move(mode);
    c.ssl_cert_path = std::move(ca);
    return c;
  }

  static std::optional<ServerEnv>* env_;
  static fs::path* dir_;
  static std::string* setup_error_;
  static std::string* start_command_;
  static std::uint16_t port_;
  static bool started_;
};

std::optional<ServerEnv>* MySqlTlsTest::env_ = nullptr;
fs::path* MySqlTlsTest::dir_ = nullptr;
std::string* MySqlTlsTest::setup_error_ = nullptr;
std::string* MySqlTlsTest::start_command_ = nullptr;
std::uint16_t MySqlTlsTest::port_ = 0;
bool MySqlTlsTest::started_ = false;

// The session's cipher; empty for an unencrypted session.
std::string cipher(DatabaseConnector& c) {
  auto r = c.execute_query("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
  if (!r.ok() || r->empty()) return "?";
  return r->at(0).at("Value").get<std::string>();
}

TEST_F(MySqlTlsTest, ModesCaFilesAndHostVerification) {
  TW_REQUIRE_SERVER(*env_, "TARNWELL_TEST_MYSQL_");
  ASSERT_TRUE(started_) << "could not start a MariaDB with TLS: " << *setup_error_;
  const std::string ca = (*dir_ / "ca.pem").string(), other = (*dir_ / "other.pem").string();

  struct Accepted {
    const char* what;
    bool use_ssl, verify;
    const char* mode;
    std::optional<std::string> ca;
    bool encrypted;
  } accepted[] = {
      {"disabled", false, false, "disable", std::nullopt, false},
      {"disabled ignores a CA file", false, true, "verify_full", ca, false},
      {"preferred", true, false, "prefer", std::nullopt, true},
      {"required", true, false, "require", std::nullopt, true},
      {"required with the CA file", true, false, "require", ca, true},
      {"verified against the CA file", true, true, "verify_full", ca, true},
  };
  for (const auto& k : accepted) {
    auto c = std::move(create_connector(DbType::MySQL)).value();
    auto r = c->connect(config(k.use_ssl, k.verify, k.mode, k.ca));
    ASSERT_TRUE(r.ok()) << k.what << ": " << database_error_display(r.error());
    if (k.encrypted)
      EXPECT_FALSE(cipher(*c).empty()) << k.what;
    else
      EXPECT_EQ(cipher(*c), "") << k.what;
  }

  auto refused = [&](const char* what, const ConnectionConfig& cfg) {
    auto c = std::move(create_connector(DbType::MySQL)).value();
    auto r = c->connect(cfg);
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().kind, DatabaseErrorKind::ConnectionFailed) << what;
    EXPECT_FALSE(c->is_connected()) << what;
  };
  refused("a foreign CA", config(true, true, "verify_full", other));
  refused("no CA file: the system bundle does not know the test CA", config(true, true, "verify_full", {}));
  // The client checks the chain against a CA file it is given, also when
  // the mode does not ask for verification.
  refused("required with a foreign CA", config(true, false, "require", other));

  // A certificate from the right CA for another address: host-name
  // verification refuses it, while a session that does not verify still
  // gets TLS.
  ASSERT_TRUE(restart("elsewhere.crt")) << *setup_error_;
  refused("host name mismatch", config(true, true, "verify_full", ca));
  auto unverified = std::move(create_connector(DbType::MySQL)).value();
  ASSERT_TRUE(unverified->connect(config(true, false, "require", ca)).ok());
  EXPECT_FALSE(cipher(*unverified).empty());
}

}  // namespace
}  // namespace tarnwell::database
