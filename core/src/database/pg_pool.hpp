#pragma once
// The pool of libpq connections. Connections are opened with
// PQconnectdbParams from key/value settings (never a connection string built
// from text).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/conn_pool.hpp"
#include "database/connector.hpp"

struct pg_conn;
struct pg_result;

namespace tarnwell::database::pg {

using Params = std::vector<std::pair<std::string, std::string>>;

struct PoolSettings : PoolConfig {
  Params params;  // libpq keywords and values
  // Run once on every new connection (session settings).
  std::vector<std::string> session_setup;
  bool session_setup_required = true;
  // Scrubbed from every error text.
  std::string password;
};

class Connection {
 public:
  explicit Connection(pg_conn* c) : conn(c) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  pg_conn* conn;
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point idle_since = created;
  // Type OIDs outside the built-in table: whether each is a text type.
  std::map<unsigned, bool> text_types;
  bool healthy() const;
};

class Pool final : public ConnectionPool<Connection> {
 public:
  // Errors are the client's text, scrubbed of the password.
  static Result<std::shared_ptr<Pool>> open(PoolSettings settings);
  const std::string& password() const { return settings_.password; }

 private:
  explicit Pool(PoolSettings s) : ConnectionPool(s), settings_(std::move(s)) {}
  Result<std::unique_ptr<Connection>> connect_one() override;

  PoolSettings settings_;
};

using Lease = Pool::Lease;

// One statement's result.
class QueryResult {
 public:
  explicit QueryResult(pg_result* r) : r_(r) {}
  ~QueryResult();
  QueryResult(QueryResult&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  QueryResult& operator=(QueryResult&&) = delete;
  pg_result* get() const { return r_; }
  int rows() const;
  int columns() const;
  bool is_null(int row, int col) const;
  std::string_view value(int row, int col) const;

 private:
  pg_result* r_;
};

// A parameter is text sent with no declared type, so the server reads it as
// the type its use asks for (the key column's type in a keyset comparison).
using Param = std::optional<std::string>;

// Runs one statement (never several) with bound parameters; the error is the
// server's primary message or the client's text, scrubbed.
Result<QueryResult> exec(Connection& c, const std::string& sql, const std::vector<Param>& params,
                         const std::string& password);

enum class Flavor { Postgres, Redshift };

// One result row as a Row, converted by each column's type.
Row row_to_json(Connection& c, const QueryResult& r, int row, Flavor flavor);
std::vector<Row> rows_to_json(Connection& c, const QueryResult& r, Flavor flavor);

// The keyset cursor as a statement parameter, or the refusal of its shape.
Result<Param, DatabaseError> keyset_param(const std::optional<nlohmann::json>& after);

// The libpq sslmode and root certificate for a configuration.
struct TlsChoice {
  std::string sslmode;
  std::optional<std::string> root_cert;
};
TlsChoice postgres_tls(const ConnectionConfig& c);

inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string trim_message(std::string s);

}  // namespace tarnwell::database::pg
