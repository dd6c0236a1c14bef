// Minimal logger; the filter, colours and exact line format land with the
// observability work.
#include "observability/log.hpp"

#include <cstdio>
#include <mutex>

namespace tarnwell::observability {
namespace {
std::mutex g_mu;
std::vector<std::string>* g_capture = nullptr;
const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}
}  // namespace

Status init_logging() { return {}; }
void set_log_filter(std::string_view) {}
bool log_enabled(Level level, std::string_view) { return level >= Level::Info; }

void log(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  if (!log_enabled(level, target)) return;
  std::string line = std::string(level_name(level)) + " " + std::string(target) + ": " + std::string(message);
  for (const auto& [k, v] : fields) line += " " + k + "=" + v;
  std::lock_guard lock(g_mu);
  if (g_capture) {
    g_capture->push_back(line);
    return;
  }
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

LogCapture::LogCapture() {
  std::lock_guard lock(g_mu);
  g_capture = new std::vector<std::string>();
}
LogCapture::~LogCapture() {
  std::lock_guard lock(g_mu);
  delete g_capture;
  g_capture = nullptr;
}
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(g_mu);
  return g_capture ? *g_capture : std::vector<std::string>{};
}
bool LogCapture::contains(std::string_view needle) const {
  for (const auto& l : lines())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace tarnwell::observability
