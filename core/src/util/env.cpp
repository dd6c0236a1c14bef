#include "util/env.hpp"

#include <atomic>
#include <cstdlib>

#include "util/unicode.hpp"

namespace tarnwell::util {

std::optional<std::string> ProcessEnv::raw(std::string_view name) const {
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> MapEnv::raw(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void MapEnv::set(std::string name, std::string value) {
  std::lock_guard lock(mu_);
  vars_[std::move(name)] = std::move(value);
}

void MapEnv::unset(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = vars_.find(name);
  if (it != vars_.end()) vars_.erase(it);
}

namespace {
const ProcessEnv g_process_env;
std::atomic<const EnvSource*> g_default_env{&g_process_env};
}  // namespace

const EnvSource& default_env() { return *g_default_env.load(std::memory_order_acquire); }

ScopedEnvSource::ScopedEnvSource(const EnvSource& source)
    : previous_(g_default_env.exchange(&source, std::memory_order_acq_rel)) {}

ScopedEnvSource::~ScopedEnvSource() { g_default_env.store(previous_, std::memory_order_release); }

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A second sign ("+-5", "--5") must not slip through parse_unsigned.
  if (text.empty() || text.front() == '+') return std::nullopt;
  auto magnitude = parse_unsigned(text);
  if (!magnitude) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (*magnitude > kMaxPositive + 1) return std::nullopt;
    if (*magnitude == kMaxPositive + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(*magnitude);
  }
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

std::optional<uint32_t> parse_unsigned32(std::string_view text) {
  auto v = parse_unsigned(text);
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

bool is_flag_on(std::string_view value) { return value == "1" || ascii_iequals(value, "true"); }

bool is_flag_off(std::string_view value) { return value == "0" || ascii_iequals(value, "false"); }

std::optional<std::string> env_var(std::string_view name, const EnvSource& env) {
  auto v = env.raw(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> env_non_empty(std::string_view name, const EnvSource& env) {
  auto v = env_var(name, env);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<uint64_t> env_unsigned(std::string_view name, const EnvSource& env) {
  auto v = env_var(name, env);
  return v ? parse_unsigned(*v) : std::nullopt;
}

std::optional<int64_t> env_signed(std::string_view name, const EnvSource& env) {
  auto v = env_var(name, env);
  return v ? parse_signed(*v) : std::nullopt;
}

std::optional<uint32_t> env_unsigned32(std::string_view name, const EnvSource& env) {
  auto v = env_var(name, env);
  return v ? parse_unsigned32(*v) : std::nullopt;
}

uint64_t env_unsigned_or(std::string_view name, uint64_t fallback, uint64_t floor, const EnvSource& env) {
  auto v = env_unsigned(name, env);
  return v && *v >= floor ? *v : fallback;
}

uint32_t env_unsigned32_or(std::string_view name, uint32_t fallback, uint32_t floor, const EnvSource& env) {
  auto v = env_unsigned32(name, env);
  return v && *v >= floor ? *v : fallback;
}

int64_t env_signed_or(std::string_view name, int64_t fallback, int64_t floor, const EnvSource& env) {
  auto v = env_signed(name, env);
  return v && *v >= floor ? *v : fallback;
}

bool env_flag(std::string_view name, const EnvSource& env) {
  auto v = env_var(name, env);
  return v && is_flag_on(*v);
}

}  // namespace tarnwell::util
