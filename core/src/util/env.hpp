#pragma once
// Typed readers of environment settings. Every setting is read through these
// so that the rules stay the same everywhere:
//   - a variable that is unset, or whose value is not valid UTF-8, is unset;
//   - an unsigned number is an optional "+" then one or more ASCII digits and
//     nothing else (no blanks, no "-"), fitting in 64 bits; a signed number may
//     start with "-" instead of "+";
//   - a flag is on when the value is exactly "1" or "true" in any ASCII case;
//   - a numeric setting takes its default when unset, unparsable or below its
//     floor (never the floor itself).
// Each reader takes the source to read from; the default is the process
// environment (replaceable in tests with ScopedEnvSource).

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwell::util {

// Where variables come from.
class EnvSource {
 public:
  virtual ~EnvSource() = default;
  // The raw bytes of the variable, or nothing when it is not set.
  virtual std::optional<std::string> raw(std::string_view name) const = 0;
};

// Reads the real process environment.
class ProcessEnv final : public EnvSource {
 public:
  std::optional<std::string> raw(std::string_view name) const override;
};

// An in-memory environment for tests. Thread-safe.
class MapEnv final : public EnvSource {
 public:
  MapEnv() = default;
  MapEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  std::optional<std::string> raw(std::string_view name) const override;
  void set(std::string name, std::string value);
  void unset(std::string_view name);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> vars_;
};

// The source the readers use by default: the process environment unless a
// ScopedEnvSource is alive.
const EnvSource& default_env();

// While alive, default_env() returns `source` (which must outlive this
// object). Meant for tests of code that reads settings deep inside; nest them
// only in LIFO order.
class ScopedEnvSource {
 public:
  explicit ScopedEnvSource(const EnvSource& source);
  ~ScopedEnvSource();
  ScopedEnvSource(const ScopedEnvSource&) = delete;
  ScopedEnvSource& operator=(const ScopedEnvSource&) = delete;

 private:
  const EnvSource* previous_;
};

// Number rules on a text (no environment involved).
std::optional<uint64_t> parse_unsigned(std::string_view text);
std::optional<int64_t> parse_signed(std::string_view text);
// Unsigned, and must fit in 32 bits.
std::optional<uint32_t> parse_unsigned32(std::string_view text);

// Flag rules on a text: "1" or "true" in any ASCII case (nothing trimmed);
// and the opposite words "0" or "false" in any ASCII case.
bool is_flag_on(std::string_view value);
bool is_flag_off(std::string_view value);

// The value when set and valid UTF-8, else nothing.
std::optional<std::string> env_var(std::string_view name, const EnvSource& env = default_env());
// The value when set, valid UTF-8 and not empty, else nothing.
std::optional<std::string> env_non_empty(std::string_view name, const EnvSource& env = default_env());

// Parsed numbers; nothing when unset or not a number by the rules above.
std::optional<uint64_t> env_unsigned(std::string_view name, const EnvSource& env = default_env());
std::optional<int64_t> env_signed(std::string_view name, const EnvSource& env = default_env());
std::optional<uint32_t> env_unsigned32(std::string_view name, const EnvSource& env = default_env());

// The value when it parses and is at least `floor`; else `fallback`.
uint64_t env_unsigned_or(std::string_view name, uint64_t fallback, uint64_t floor = 0,
                         const EnvSource& env = default_env());
uint32_t env_unsigned32_or(std::string_view name, uint32_t fallback, uint32_t floor = 0,
                           const EnvSource& env = default_env());
int64_t env_signed_or(std::string_view name, int64_t fallback,
                      int64_t floor = std::numeric_limits<int64_t>::min(),
                      const EnvSource& env = default_env());

// True when the variable is set and is_flag_on(value).
bool env_flag(std::string_view name, const EnvSource& env = default_env());

}  // namespace tarnwell::util
