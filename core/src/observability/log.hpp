#pragma once
// The process-wide logger facade: one line per event on standard output with
// an RFC 3339 UTC timestamp, level, target (module path), message and
// key=value fields. Targets are module paths such as
// "tarnwell_server::handlers::scan"; keep them as constants beside the code.
//
// Line layout (colour codes aside):
//   2026-01-01T00:00:00.123456Z  INFO tarnwell_server: storage initialized at /d/tarnwell.db
//   2026-01-01T00:00:00.123456Z  WARN tarnwell_server::auth: message key=value other="two words"
// The level is right-aligned to five characters. A field value that is empty
// or holds white space or a double quote is written in double quotes with
// backslash escapes. Control characters in the target, message and fields are
// written as escapes (\n, \r, \t, \u{1b}, ...), so outside text can neither
// break a line in two nor send terminal control sequences; ill-formed UTF-8 is
// written as U+FFFD.
//
// Filter: a comma-separated list of directives, each either a level ("info")
// or a target with an optional level ("tarnwell_server=debug",
// "tarnwell_core::scanner=warn"; a target alone means "trace"). Levels are
// off, error, warn, info, debug and trace, in any ASCII case. A target
// directive covers that module path and the paths below it ("a::b" covers
// "a::b" and "a::b::c", not "a::bc"); the most specific directive that covers
// an event's target decides, and an event that no target directive covers is
// decided by the level directive (the last one when there are several). With
// target directives only and no level directive, events outside those
// targets are not written. An empty list, or a list where any directive does
// not parse, gives the filter "info".
//
// Thread-safe: any thread may log at any time; a line is written whole.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/env.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace tarnwell::observability {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

using Fields = std::vector<std::pair<std::string, std::string>>;

// Reads TARNWELL_LOG (directives, default "info") and NO_COLOR (set and
// non-empty: no colour codes; otherwise colour, also when standard output is
// not a terminal). Safe to call more than once; the last call wins. The
// overload reads from the given environment (tests).
Status init_logging();
Status init_logging(const util::EnvSource& env);

// Replaces the filter with the given directive list, as TARNWELL_LOG would.
void set_log_filter(std::string_view directives);
// Switches colour codes on or off, as NO_COLOR would.
void set_log_colour(bool enabled);
// Timestamps come from `clock` (nullptr: the system clock). The clock must
// outlive its use here; for tests that compare whole lines.
void set_log_clock(const util::Clock* clock);

bool log_enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

inline void trace(std::string_view t, std::string_view m, const Fields& f = {}) {
  log(Level::Trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, const Fields& f = {}) {
  log(Level::Debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, const Fields& f = {}) { log(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, const Fields& f = {}) { log(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, const Fields& f = {}) {
  log(Level::Error, t, m, f);
}

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// A parsed directive list (see the top of this file).
class LogFilter {
 public:
  // The filter "info".
  LogFilter();
  // Fails with a text naming the first directive that does not parse.
  static Result<LogFilter> parse(std::string_view directives);
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through (Error + 1 when none).
  int most_verbose() const;

 private:
  struct Directive {
    std::string target;  // empty for a level directive
    int min_level;       // events at or above it pass; 5 means off
  };
  std::vector<Directive> directives_;  // target directives, longest first
  int default_level_ = 5;
};

// The text of one line, without the trailing newline.
std::string format_log_line(util::Timestamp time, Level level, std::string_view target,
                            std::string_view message, const Fields& fields, bool colour);

// One event as handed to the logger (before formatting).
struct LogRecord {
  Level level;
  std::string target;
  std::string message;
  Fields fields;
};

namespace detail {
struct CaptureBuffer;
}

// Captures log lines in memory instead of printing them while alive (tests).
// Captures nest: the most recent live one receives the lines. Events are
// filtered exactly as for printing.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Every captured line, without colour codes.
  std::vector<std::string> lines() const;
  // Every captured event, unformatted.
  std::vector<LogRecord> records() const;
  bool contains(std::string_view needle) const;

 private:
  detail::CaptureBuffer* buffer_;
};

}  // namespace tarnwell::observability
