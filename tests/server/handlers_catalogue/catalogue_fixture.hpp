#pragma once
// A real encrypted store and secrets file in a temporary directory, an
// AppState over them, commands run through the dispatch, and loopback
// listeners that stand in for outside peers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "dispatch.hpp"
#include "handlers/connection.hpp"
#include "state.hpp"
#include "storage/database.hpp"
#include "storage/machine_identity.hpp"
#include "storage/secret_store.hpp"
#include "storage/sql.hpp"
#include "support/loopback.hpp"

namespace tarnwell::server::testing {

inline constexpr const char* kIdentity = "00112233445566778899aabbccddeeff";
inline constexpr const char* kSecretsKey = "catalogue-test-secrets-key";

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("tw-cat-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    save_env("TARNWELL_DATA_DIR", dir_.string());
    save_env("TARNWELL_SECRETS_KEY", kSecretsKey);
    save_env("TARNWELL_SECRETS_BACKEND", std::nullopt);
    storage::reset_secret_store_for_tests();
    storage::configure_secret_store({[] { return std::string(kIdentity); }});
    storage::OpenOptions o;
    o.identity = [] { return std::string(kIdentity); };
    o.secrets_key = kSecretsKey;
    o.seed = seeds();
    auto db = storage::open_database(dir_ / "tarnwell.db", o);
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = *db;
    state_ = std::make_shared<AppState>("tok", db_, database_port(db_), AppStateOptions{});
  }
  // The detection tables the store is seeded from; none unless a suite needs
  // them (nullopt: the installed ones, as start-up seeds).
  virtual std::optional<storage::SeedSources> seeds() const { return storage::SeedSources{}; }

  void TearDown() override {
    handlers::set_secret_ops_for_tests(std::nullopt);
    state_.reset();
    db_.reset();
    storage::reset_secret_store_for_tests();
    storage::configure_secret_store({});
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void save_env(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

  Result<nlohmann::json> run(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = run_command(*state_, cmd, normalize_arg_keys(args));
    EXPECT_TRUE(r.has_value()) << cmd << " is not registered";
    if (!r) return Err{std::string("unregistered")};
    return std::move(*r);
  }
  nlohmann::json ok(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = run(cmd, args);
    EXPECT_TRUE(r.ok()) << cmd << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : nlohmann::json();
  }
  std::string err(const std::string& cmd, const nlohmann::json& args) {
    auto r = run(cmd, args);
    EXPECT_FALSE(r.ok()) << cmd << " succeeded: " << (r.ok() ? r->dump() : "");
    return r.ok() ? std::string() : r.error();
  }

  // Every value of every table of the store, read with the store's own key.
  std::string dump_store() {
    auto c = storage::open_connection(dir_ / "tarnwell.db");
    EXPECT_TRUE(c.ok());
    EXPECT_TRUE(storage::apply_database_key(c->conn(), storage::store_key_hex(kIdentity, kSecretsKey)).ok());
    std::string out;
    auto tables = c->conn().query_all("SELECT name FROM sqlite_master WHERE type = 'table'");
    EXPECT_TRUE(tables.ok()) << (tables.ok() ? "" : tables.error());
    EXPECT_FALSE(tables->empty());
    for (const auto& t : *tables) {
      const std::string name = *t.text(0);
      auto rows = c->conn().query_all("SELECT * FROM \"" + name + "\"");
      EXPECT_TRUE(rows.ok()) << name;
      for (const auto& r : *rows)
        for (std::size_t i = 0; i < r.size(); ++i) {
          const auto& v = r.at(i);
          if (auto s = v.as_text()) out += *s + "\n";
          if (auto b = v.as_blob()) out += std::string(b->begin(), b->end()) + "\n";
        }
    }
    return out;
  }

  std::optional<std::string> secret(const std::string& id) {
    auto s = storage::get_secret(id);
    if (!s) return std::nullopt;
    return *s;
  }

  std::filesystem::path dir_;
  std::shared_ptr<storage::Database> db_;
  std::shared_ptr<AppState> state_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A loopback listener nobody accepts on: a connection attempt stays queued,
// so pending() tells whether anything tried to reach it.
class QuietListener {
 public:
  QuietListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~QuietListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Accepts what is queued; returns the bytes received from each.
  std::vector<std::string> drain() {
    std::vector<std::string> got;
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      std::string bytes;
      char buf[4096];
      ::fcntl(c, F_SETFL, O_NONBLOCK);
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
      ::close(c);
      got.push_back(std::move(bytes));
    }
    return got;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port with no listener behind it.
inline std::uint16_t closed_port() { return test_support::unused_loopback_port(); }

}  // namespace tarnwell::server::testing
