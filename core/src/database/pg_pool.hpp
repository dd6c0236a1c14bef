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
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "database/conn_pool.hpp"
#include "database/connector.hpp"

struct pg_conn;
struct pg_result;
struct pg_cancel;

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

// Takes a connection from `pool` and runs one statement on it; the lease
// stays with the result, for converting it.
using Ran = std::pair<Lease, QueryResult>;
Result<Ran> run_statement(const std::shared_ptr<Pool>& pool, const std::string& sql,
                          const std::vector<Param>& params);

enum class Flavor { Postgres, Redshift };

// A statement running on its own thread and connection while the caller
// does other work: the next keyset page is read while the current one is
// converted. Destroying it unclaimed cancels the statement and waits for the
// thread, so the connection goes back to its pool idle.
class Pending {
 public:
  Pending(const Pool& pool, Lease lease, std::string sql, std::vector<Param> params);
  ~Pending();
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // Whether this is the very statement `sql` with `params` on `pool`.
  bool is(const Pool& pool, const std::string& sql, const std::vector<Param>& params) const;
  // Waits for the statement and hands over its result; call once.
  Result<QueryResult> wait();
  // The connection the statement ran on, for converting its result.
  Connection& connection() { return *lease_; }

 private:
  const Pool* pool_;
  std::string sql_;
  std::vector<Param> params_;
  Lease lease_;
  pg_cancel* cancel_;
  std::optional<Result<QueryResult>> result_;
  bool waited_ = false;
  std::thread thread_;
};

// One result row as a Row, converted by each column's type.
Row row_to_json(Connection& c, const QueryResult& r, int row, Flavor flavor);
std::vector<Row> rows_to_json(Connection& c, const QueryResult& r, Flavor flavor);
// The value that row_to_json would keep under `column`; absent when the
// result has no such column.
std::optional<nlohmann::json> cell_to_json(Connection& c, const QueryResult& r, int row,
                                           std::string_view column, Flavor flavor);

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
