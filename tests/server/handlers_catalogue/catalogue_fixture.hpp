#pragma once
// A real encrypted store and secrets file in a temporary directory, an
// AppState over them, commands run through the dispatch, and loopback
// listeners that stand in for outside peers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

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

  // Runs one statement on the store; the test fails when it does.
  void sql(const std::string& statement, const storage::Params& params = {}) {
    auto g = db_->lock();
    auto r = g->execute(statement, params);
    ASSERT_TRUE(r.ok()) << statement << ": " << r.error();
  }
  // The first column of the first row of `query`, as an integer.
  std::int64_t count(const std::string& query, const storage::Params& params = {}) {
    auto g = db_->lock();
    auto r = g->query_one(query, params);
    EXPECT_TRUE(r.ok()) << query << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r->i64(0) : -1;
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

// A loopback listener that plays a PostgreSQL server just far enough to be
// sent a password: it declines TLS, asks for the password in clear text and
// keeps every byte its clients sent. Clients are served one at a time.
class PasswordRecorder {
 public:
  explicit PasswordRecorder(const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address;
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PasswordRecorder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Everything received so far, all clients together.
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  int clients() const { return clients_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++clients_;
      talk(c);
      ::close(c);
    }
  }
  // Reads exactly n bytes and records them; false on close or after a quiet
  // second.
  bool read(int c, std::string& out, std::size_t n) {
    std::string got;
    while (got.size() < n) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) return false;
      char buf[4096];
      const ssize_t k = ::recv(c, buf, std::min(sizeof buf, n - got.size()), 0);
      if (k <= 0) return false;
      got.append(buf, static_cast<std::size_t>(k));
      std::lock_guard lock(mu_);
      received_.append(buf, static_cast<std::size_t>(k));
    }
    out = std::move(got);
    return true;
  }
  static std::uint32_t be32(const std::string& b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
  }
  void talk(int c) {
    std::string head, body;
    while (true) {  // TLS and GSS requests, then the start-up message
      if (!read(c, head, 8)) return;
      const std::uint32_t len = be32(head, 0), code = be32(head, 4);
      if (len == 8 && (code == 80877103 || code == 80877104)) {
        ::send(c, "N", 1, MSG_NOSIGNAL);
        continue;
      }
      if (len < 8 || len > 65536 || !read(c, body, len - 8)) return;
      break;
    }
    const char ask_clear_password[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
    ::send(c, ask_clear_password, sizeof ask_clear_password, MSG_NOSIGNAL);
    if (!read(c, head, 5)) return;
    const std::uint32_t len = be32(head, 1);
    if (len >= 4 && len <= 65536) read(c, body, len - 4);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> clients_{0};
  std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

// A loopback port with no listener behind it.
inline std::uint16_t closed_port() { return test_support::unused_loopback_port(); }

}  // namespace tarnwell::server::testing
