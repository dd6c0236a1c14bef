#pragma once
// The error of every connector operation. Its display text is part of the
// contract: commands show it as is, and the resilient wrapper decides whether
// to retry by the words it contains.

#include <string>

namespace tarnwell::database {

enum class DatabaseErrorKind {
  ConnectionFailed,
  QueryFailed,
  AuthenticationFailed,
  AuthMethodNotImplemented,
  ConnectionTimeout,
  UnsupportedDatabase,
  Configuration,
  Io,
  Serialization,
};

struct DatabaseError {
  DatabaseErrorKind kind = DatabaseErrorKind::ConnectionFailed;
  // The payload text; for Io the operating-system error's own text; for
  // AuthMethodNotImplemented the method.
  std::string message;
  // AuthMethodNotImplemented only: the data-source kind.
  std::string db_kind;

  static DatabaseError connection_failed(std::string m) {
    return {DatabaseErrorKind::ConnectionFailed, std::move(m), {}};
  }
  static DatabaseError query_failed(std::string m) {
    return {DatabaseErrorKind::QueryFailed, std::move(m), {}};
  }
  static DatabaseError authentication_failed(std::string m) {
    return {DatabaseErrorKind::AuthenticationFailed, std::move(m), {}};
  }
  static DatabaseError auth_method_not_implemented(std::string method, std::string kind) {
    return {DatabaseErrorKind::AuthMethodNotImplemented, std::move(method), std::move(kind)};
  }
  static DatabaseError connection_timeout() { return {DatabaseErrorKind::ConnectionTimeout, {}, {}}; }
  static DatabaseError unsupported(std::string m) {
    return {DatabaseErrorKind::UnsupportedDatabase, std::move(m), {}};
  }
  static DatabaseError configuration(std::string m) {
    return {DatabaseErrorKind::Configuration, std::move(m), {}};
  }
  // From an errno value: "{strerror text} (os error {errno})".
  static DatabaseError io(int os_errno);
  static DatabaseError io_text(std::string text) { return {DatabaseErrorKind::Io, std::move(text), {}}; }
  static DatabaseError serialization(std::string m) {
    return {DatabaseErrorKind::Serialization, std::move(m), {}};
  }

  bool operator==(const DatabaseError&) const = default;
};

// The display text; never fails.
std::string database_error_display(const DatabaseError& e);

}  // namespace tarnwell::database
