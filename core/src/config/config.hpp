#pragma once
// The optional TOML configuration file: the middle layer between the
// environment and the built-in defaults. Read once at start-up, never
// written.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/env.hpp"
#include "util/result.hpp"

namespace tarnwell::config {

inline constexpr std::string_view kLogTarget = "tarnwell_core::config";
inline constexpr std::string_view kDefaultConfigPath = "/etc/tarnwell/config.toml";

struct ServerSection {
  std::optional<std::string> bind;
  std::vector<std::string> cors_origins;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  friend bool operator==(const ServerSection&, const ServerSection&) = default;
};

struct StorageSection {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> log_dir;
  friend bool operator==(const StorageSection&, const StorageSection&) = default;
};

struct ServerConfig {
  ServerSection server;
  StorageSection storage;
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// Maps TOML text onto the record; `path` only names the file in errors.
// Errors: "parse \"{path}\": {TOML reader's message}".
Result<ServerConfig> parse_config_text(std::string_view text, const std::filesystem::path& path);

// A path whose metadata is missing (no such file or directory, empty path)
// logs INFO "config file \"{path}\" not present; using environment +
// defaults" and gives the default record. Errors: "read \"{path}\": {os
// text}" (also for a path that exists but cannot be inspected or read, a
// directory, invalid UTF-8) and the parse errors above.
Result<ServerConfig> load_config_file(const std::filesystem::path& path);

// The path start-up uses: TARNWELL_CONFIG (when set and valid UTF-8), else
// the default path.
std::filesystem::path config_path_from_env(const util::EnvSource& env = util::default_env());

// What start-up does: load, on error WARN "config load failed ({}); using
// defaults" and give the defaults; WARN about file settings this server does
// not act on (tls_cert/tls_key, cors_origins).
ServerConfig load_startup_config(const std::filesystem::path& path);
// load_config_file, and on success the WARNs for keys that are read but have
// no effect (tls_cert, tls_key, cors_origins); failures are the caller's to log.
Result<ServerConfig> load_config_file_noting_unused(const std::filesystem::path& path);

}  // namespace tarnwell::config
