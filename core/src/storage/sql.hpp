#pragma once
// The store access layer: a thin, value-returning wrapper over one SQLite
// (SQLCipher) connection. Statements are prepared per call with positional
// parameters (?1, ?2, ...); engine error texts are passed through unchanged
// so callers can put them after their own "... failed: " prefix.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace tarnwell::storage {

// The text of a single-row query that found nothing; callers compare with it
// to tell "absent" from other failures.
inline constexpr std::string_view kQueryReturnedNoRows = "Query returned no rows";
// The text of an unusable lock. C++ mutexes never poison, so nothing here
// produces it; callers keep it where their messages name it.
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// Read-write, create, URI file names, no SQLite-internal mutex (0x8046): the
// holder of the connection serialises every use.
inline constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

using Blob = std::vector<unsigned char>;

// One SQL value: NULL, 64-bit integer, double, text or blob.
class SqlValue {
 public:
  enum class Type { Null, Integer, Real, Text, Blob };

  SqlValue() = default;
  SqlValue(std::nullptr_t) {}
  SqlValue(std::nullopt_t) {}
  SqlValue(bool b) : v_(static_cast<std::int64_t>(b ? 1 : 0)) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) SqlValue(I i)
      : v_(static_cast<std::int64_t>(i)) {}
  SqlValue(double d) : v_(d) {}
  SqlValue(std::string s) : v_(std::move(s)) {}
  SqlValue(std::string_view s) : v_(std::string(s)) {}
  SqlValue(const char* s) : v_(std::string(s)) {}
  SqlValue(Blob b) : v_(std::move(b)) {}
  template <class T>
  SqlValue(const std::optional<T>& o) : v_(o ? SqlValue(*o).v_ : Storage()) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&v_); }
  const double* as_real() const { return std::get_if<double>(&v_); }
  const std::string* as_text() const { return std::get_if<std::string>(&v_); }
  const Blob* as_blob() const { return std::get_if<Blob>(&v_); }

  friend bool operator==(const SqlValue&, const SqlValue&) = default;

 private:
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
  Storage v_;
};

std::string_view sql_type_name(SqlValue::Type t);

using Params = std::vector<SqlValue>;

// One result row, detached from its statement. The typed readers are strict:
// reading text from an INTEGER or NULL column is an error, as is an integer
// outside the asked width.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const SqlValue& at(std::size_t i) const { return values_.at(i); }
  std::string_view name(std::size_t i) const;

  Result<std::string> text(std::size_t i) const;
  Result<std::optional<std::string>> opt_text(std::size_t i) const;
  Result<std::int64_t> i64(std::size_t i) const;
  Result<std::optional<std::int64_t>> opt_i64(std::size_t i) const;
  Result<std::int32_t> i32(std::size_t i) const;
  Result<double> f64(std::size_t i) const;
  Result<bool> boolean(std::size_t i) const;  // integer, not 0

 private:
  Status check(std::size_t i) const;
  std::string type_error(std::size_t i) const;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<SqlValue> values_;
};

// A prepared statement; finalized when destroyed.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  static Result<Statement> prepare(sqlite3* db, std::string_view sql);

  int parameter_count() const;
  // Binds one value at a 1-based position.
  Status bind(int index, const SqlValue& value);
  // Binds every parameter in order; the count must match the statement's.
  Status bind_all(const Params& params);
  // Advances; true when a row is available.
  Result<bool> step();
  // Steps to completion, refusing statements that return rows; the number of
  // rows changed.
  Result<std::int64_t> run();
  Status reset();
  void clear_bindings();

  int column_count() const;
  SqlValue column(int i) const;
  Row row() const;

  sqlite3_stmt* raw() const { return st_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  mutable std::shared_ptr<const std::vector<std::string>> names_;
};

// A non-owning view of a connection with the query helpers every handler uses.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* raw() const { return db_; }

  // Runs one or more statements without parameters (sqlite3_exec).
  Status execute_batch(std::string_view sql) const;
  // Runs one statement; returns the number of rows changed.
  Result<std::int64_t> execute(std::string_view sql, const Params& params = {}) const;
  // The first row, or kQueryReturnedNoRows.
  Result<Row> query_one(std::string_view sql, const Params& params = {}) const;
  // The first row, or nothing.
  Result<std::optional<Row>> query_optional(std::string_view sql, const Params& params = {}) const;
  Result<std::vector<Row>> query_all(std::string_view sql, const Params& params = {}) const;
  Result<Statement> prepare(std::string_view sql) const { return Statement::prepare(db_, sql); }

  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  std::int64_t changes() const { return sqlite3_changes64(db_); }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  std::string last_error() const;

 private:
  sqlite3* db_;
};

// Owns one connection; closes it when destroyed.
class ConnectionHandle {
 public:
  ConnectionHandle() = default;
  explicit ConnectionHandle(sqlite3* db) : db_(db) {}
  ConnectionHandle(ConnectionHandle&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  ConnectionHandle& operator=(ConnectionHandle&& o) noexcept;
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;
  ~ConnectionHandle() { close(); }

  sqlite3* get() const { return db_; }
  Connection conn() const { return Connection(db_); }
  explicit operator bool() const { return db_ != nullptr; }
  void close();

 private:
  sqlite3* db_ = nullptr;
};

// Opens a connection with kOpenFlags (or the given flags). The error is the
// engine's text; a path holding a NUL byte is refused before the engine.
Result<ConnectionHandle> open_connection(const std::filesystem::path& path, int flags = kOpenFlags);

}  // namespace tarnwell::storage
