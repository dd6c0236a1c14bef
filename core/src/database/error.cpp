#include "database/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tarnwell::database {

DatabaseError DatabaseError::io(int os_errno) {
  return io_text(fmt::format("{} (os error {})", std::strerror(os_errno), os_errno));
}

std::string database_error_display(const DatabaseError& e) {
  switch (e.kind) {
    case DatabaseErrorKind::ConnectionFailed:
      return "Connection failed: " + e.message;
    case DatabaseErrorKind::QueryFailed:
      return "Query failed: " + e.message;
    case DatabaseErrorKind::AuthenticationFailed:
      return "Authentication failed: " + e.message;
    case DatabaseErrorKind::AuthMethodNotImplemented:
      return fmt::format(
          "Authentication method '{}' is not yet implemented for {}. Please choose a different method or "
          "wait "
          "for a future release.",
          e.message, e.db_kind);
    case DatabaseErrorKind::ConnectionTimeout:
      return "Connection timeout";
    case DatabaseErrorKind::UnsupportedDatabase:
      return "Unsupported database type: " + e.message;
    case DatabaseErrorKind::Configuration:
      return "Configuration error: " + e.message;
    case DatabaseErrorKind::Io:
      return "IO error: " + e.message;
    case DatabaseErrorKind::Serialization:
      return "Serialization error: " + e.message;
  }
  return e.message;
}

}  // namespace tarnwell::database
