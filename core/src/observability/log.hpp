#pragma once
// The process-wide logger facade: one line per event on standard output with
// an RFC 3339 UTC timestamp, level, target (module path), message and
// key=value fields. Targets are module paths such as
// "tarnwell_server::handlers::scan"; keep them as constants beside the code.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tarnwell::observability {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

using Fields = std::vector<std::pair<std::string, std::string>>;

// Reads TARNWELL_LOG (directives, default "info") and NO_COLOR. Safe to call
// more than once; the last call wins.
Status init_logging();

// Replaces the filter with the given directive list, as TARNWELL_LOG would.
void set_log_filter(std::string_view directives);

bool log_enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

inline void trace(std::string_view t, std::string_view m, const Fields& f = {}) { log(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, const Fields& f = {}) { log(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, const Fields& f = {}) { log(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, const Fields& f = {}) { log(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, const Fields& f = {}) { log(Level::Error, t, m, f); }

// Captures log lines in memory instead of printing them while alive (tests).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Every captured line, without colour codes.
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;
};

}  // namespace tarnwell::observability
