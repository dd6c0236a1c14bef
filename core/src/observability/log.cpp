/*
 * Filters log events, formats each as a single line and hands it to the innermost active capture
 * or else to stdout through spdlog. The settings live in one process-wide state, which is filled
 * from the environment by init_logging or on first need. A reader-writer lock guards the filter,
 * and an atomic copy of its lowest level turns away too verbose events before that lock is taken.
 * A second mutex covers formatting, output and the captures, so lines from different threads do
 * not mix.
 */
#include "observability/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "util/unicode.hpp"

namespace tarnwell::observability {

namespace {

// One above the number for error, so the test "level >= minimum" fails for all five levels.
constexpr int kOff = 5;
constexpr std::string_view kEnvFilter = "TARNWELL_LOG";

// The numbers have to agree with the values of Level, because LogFilter::enabled compares the two
// directly.
std::optional<int> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, int> kLevels[] = {
      {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}, {"off", kOff},
  };
  for (auto [name, value] : kLevels)
    if (util::ascii_iequals(word, name)) return value;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A directive covers its own target and whatever lies below it after "::": net covers net and
// net::http, but not network.
bool covers(std::string_view directive_target, std::string_view target) {
  if (target.size() < directive_target.size() ||
      target.substr(0, directive_target.size()) != directive_target)
    return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

LogFilter::LogFilter() : default_level_(static_cast<int>(Level::Info)) {}

Result<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  // A directive list replaces the Info default instead of adding to it: "net=debug" alone silences
  // every other target.
  filter.default_level_ = kOff;
  bool any = false;
  std::size_t start = 0;
  while (start <= directives.size()) {
    std::size_t comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string_view d = trim_ascii(directives.substr(start, comma - start));
    // For the last piece comma equals size(), so start becomes size() + 1 and ends the loop. A
    // trailing comma gives one more, empty piece, which is skipped.
    start = comma + 1;
    if (d.empty()) continue;
    any = true;
    std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(d)) {
        filter.default_level_ = *level;
      } else if (valid_target(d)) {
        // A bare word that is no level name counts as a target with all levels on: "info,net"
        // means Info in general and Trace for net.
        filter.directives_.push_back({std::string(d), static_cast<int>(Level::Trace)});
      } else {
        return Err{"invalid log directive '" + std::string(d) + "'"};
      }
      continue;
    }
    std::string_view target = trim_ascii(d.substr(0, eq));
    auto level = parse_level(trim_ascii(d.substr(eq + 1)));
    if (!valid_target(target) || !level) return Err{"invalid log directive '" + std::string(d) + "'"};
    filter.directives_.push_back({std::string(target), *level});
  }
  // Empty, blank or comma-only text yields the Info default, not the silent filter set up above.
  if (!any) return LogFilter();
  // Longest first, so the first covering directive is the most specific; a
  // later duplicate of the same target replaces an earlier one.
  std::vector<Directive> unique;
  // Walking backwards meets the last duplicate first: from "net=info,net=debug" the debug entry is
  // kept and the info one is then skipped.
  for (auto it = filter.directives_.rbegin(); it != filter.directives_.rend(); ++it) {
    bool seen =
        std::any_of(unique.begin(), unique.end(), [&](const Directive& u) { return u.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  // Ties in length need no further rule, since two different targets of equal length cannot both
  // cover the same name.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  filter.directives_ = std::move(unique);
  return filter;
}

// The first covering directive decides alone, even when it is stricter than the default: under
// "info,net=error" a Warn event from net is dropped.
bool LogFilter::enabled(Level level, std::string_view target) const {
  int l = static_cast<int>(level);
  for (const auto& d : directives_)
    if (covers(d.target, target)) return l >= d.min_level;
  return l >= default_level_;
}

// Gives a lower bound for the whole filter: "info,net=trace" yields 0, so no event below the
// result can pass any directive or the default.
int LogFilter::most_verbose() const {
  int m = default_level_;
  for (const auto& d : directives_) m = std::min(m, d.min_level);
  return m;
}

namespace {

void append_escaped(std::string& out, std::string_view s, bool quoted) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t begin = pos;
    char32_t c = util::next_scalar_value(s, pos);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else if (quoted && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == util::kReplacementCharacter) {
      // Encodes the character anew instead of copying the input bytes, so the output is valid
      // UTF-8 whatever bytes it was decoded from.
      util::append_utf8(out, c);
    } else {
      out.append(s.substr(begin, pos - begin));
    }
  }
}

// An empty value is quoted so that it shows as key="". A backslash alone does not call for quotes
// and is then written unchanged.
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  std::size_t pos = 0;
  while (pos < v.size()) {
    char32_t c = util::next_scalar_value(v, pos);
    if (c == '"' || util::is_white_space(c)) return true;
  }
  return false;
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kItalic = "\x1b[3m";
constexpr const char* kReset = "\x1b[0m";

}  // namespace

std::string format_log_line(util::Timestamp time, Level level, std::string_view target,
                            std::string_view message, const Fields& fields, bool colour) {
  std::string line;
  line.reserve(64 + target.size() + message.size() + fields.size() * 24);
  std::string ts = util::format_rfc3339_micros_z(time);
  std::string_view name = level_name(level);
  // Pads on the left to five columns, so INFO gets one space and ERROR none; min keeps the
  // unsigned subtraction from wrapping for a longer name.
  std::string padded(5 - std::min<std::size_t>(5, name.size()), ' ');
  padded += name;
  if (colour) {
    line += kDim;
    line += ts;
    line += kReset;
    line += ' ';
    line += level_colour(level);
    line += padded;
    line += kReset;
    line += ' ';
    line += kDim;
    append_escaped(line, target, false);
    line += ':';
    line += kReset;
  } else {
    line += ts;
    line += ' ';
    line += padded;
    line += ' ';
    append_escaped(line, target, false);
    line += ':';
  }
  if (!message.empty()) {
    line += ' ';
    append_escaped(line, message, false);
  }
  for (const auto& [key, value] : fields) {
    line += ' ';
    if (colour) line += kItalic;
    append_escaped(line, key, false);
    if (colour) {
      line += kReset;
      line += kDim;
      line += '=';
      line += kReset;
    } else {
      line += '=';
    }
    if (needs_quotes(value)) {
      line += '"';
      append_escaped(line, value, true);
      line += '"';
    } else {
      append_escaped(line, value, false);
    }
  }
  return line;
}

// Both vectors grow together in log(), so equal indexes describe the same event. Access needs
// out_mu.
struct detail::CaptureBuffer {
  std::vector<std::string> lines;
  std::vector<LogRecord> records;
};

namespace {

// filter_mu guards filter; out_mu guards sink_logger, captures and the contents of the buffers.
// The atomics may be read without either lock.
struct LoggerState {
  std::shared_mutex filter_mu;
  LogFilter filter;
  std::atomic<int> most_verbose{static_cast<int>(Level::Info)};
  std::atomic<bool> colour{true};
  // Null means the system clock. The pointer is not owned, so the clock must live until another
  // one is set.
  std::atomic<const util::Clock*> clock{nullptr};
  std::atomic<bool> configured{false};

  std::mutex out_mu;
  std::shared_ptr<spdlog::logger> sink_logger;
  std::vector<detail::CaptureBuffer*> captures;  // innermost last
};

LoggerState& state() {
  static LoggerState* s = new LoggerState();  // never destroyed: logging may run during exit
  return *s;
}

// The bound and the filter change under one lock, but log_enabled reads the bound before locking,
// so an event logged at that very moment may still be judged by the old bound.
void install_filter(LoggerState& s, LogFilter filter) {
  std::unique_lock lock(s.filter_mu);
  s.most_verbose.store(filter.most_verbose());
  s.filter = std::move(filter);
}

// Must not log anything itself: until configured is set, log() would come back through
// ensure_configured and block on its call_once. The flag is set on failure too, so setup is not
// repeated and log() falls back to plain stdout.
Status configure(const util::EnvSource& env) {
  LoggerState& s = state();
  auto directives = util::env_var(kEnvFilter, env);
  LogFilter filter;
  if (directives) {
    auto parsed = LogFilter::parse(*directives);
    // Directives that do not parse are dropped without an error, which leaves the Info default in
    // place.
    if (parsed) filter = std::move(parsed).value();
  }
  install_filter(s, std::move(filter));
  auto no_colour = util::env_non_empty("NO_COLOR", env);
  s.colour.store(!no_colour.has_value());
  try {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("tarnwell", std::move(sink));
    // The line arrives complete with time and level, so spdlog adds only the line end. Lines are
    // sent at info, so flushing from trace upwards flushes after each one.
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    std::lock_guard lock(s.out_mu);
    s.sink_logger = std::move(logger);
  } catch (const std::exception& e) {
    s.configured.store(true);
    return Err{std::string("logger setup failed: ") + e.what()};
  }
  s.configured.store(true);
  return {};
}

// Events logged before init_logging still follow the environment's settings.
void ensure_configured() {
  if (state().configured.load(std::memory_order_acquire)) return;
  static std::once_flag once;
  std::call_once(once, [] {
    // Checked again because init_logging may have finished since the test above, and its settings
    // must not be overwritten.
    if (!state().configured.load()) (void)configure(util::default_env());
  });
}

}  // namespace

Status init_logging() { return init_logging(util::default_env()); }

Status init_logging(const util::EnvSource& env) { return configure(env); }

void set_log_filter(std::string_view directives) {
  // Needed first, or a later first-time setup would replace this filter with the environment's.
  // Invalid directives install the Info default; the previous filter is not kept.
  ensure_configured();
  auto parsed = LogFilter::parse(directives);
  install_filter(state(), parsed ? std::move(parsed).value() : LogFilter());
}

void set_log_colour(bool enabled) {
  ensure_configured();
  state().colour.store(enabled);
}

// Needs no setup beforehand, since configure leaves the clock alone.
void set_log_clock(const util::Clock* clock) { state().clock.store(clock); }

bool log_enabled(Level level, std::string_view target) {
  ensure_configured();
  LoggerState& s = state();
  if (static_cast<int>(level) < s.most_verbose.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(s.filter_mu);
  return s.filter.enabled(level, target);
}

void log(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  if (!log_enabled(level, target)) return;
  LoggerState& s = state();
  const util::Clock* clock = s.clock.load();
  util::Timestamp now = clock ? clock->now() : util::system_clock().now();
  std::lock_guard lock(s.out_mu);
  // Captures are process-wide, so events from other threads land here too. Only the innermost one
  // receives the event, without colour, and nothing is printed.
  if (!s.captures.empty()) {
    detail::CaptureBuffer* b = s.captures.back();
    b->lines.push_back(format_log_line(now, level, target, message, fields, false));
    b->records.push_back({level, std::string(target), std::string(message), fields});
    return;
  }
  std::string line = format_log_line(now, level, target, message, fields, s.colour.load());
  if (s.sink_logger) {
    // The level given here merely lets the line through; the real one is already in the text. As a
    // plain view the line is not treated as a format string, so braces in a message are harmless.
    s.sink_logger->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
  } else {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  }
}

LogCapture::LogCapture() : buffer_(new detail::CaptureBuffer) {
  // Has to come before the lock, because configure takes out_mu itself and would deadlock.
  ensure_configured();
  std::lock_guard lock(state().out_mu);
  state().captures.push_back(buffer_);
}

LogCapture::~LogCapture() {
  {
    std::lock_guard lock(state().out_mu);
    auto& c = state().captures;
    // Removing by pointer instead of popping the last entry lets captures end in any order.
    c.erase(std::remove(c.begin(), c.end(), buffer_), c.end());
  }
  // Once the pointer is off the list, log() can no longer reach the buffer, so it can be freed
  // outside the lock.
  delete buffer_;
}

// Returns a copy made under the lock, so the caller can read it while other threads go on logging.
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(state().out_mu);
  return buffer_->lines;
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(state().out_mu);
  return buffer_->records;
}

// Searches the formatted lines one by one, so the needle must be in escaped form and cannot span
// two events; an empty needle matches as soon as one line exists.
bool LogCapture::contains(std::string_view needle) const {
  for (const auto& l : lines())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace tarnwell::observability
