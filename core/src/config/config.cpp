#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "observability/log.hpp"
#include "util/env.hpp"
#include "util/json_decode.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"

namespace tarnwell::config {
namespace {

namespace fs = std::filesystem;

// The path between double quotes, escaped as in a string literal; bytes that
// are not UTF-8 are shown as \xNN.
std::string quote_path(const fs::path& path) {
  const std::string& s = path.native();
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      if (len > 1 && i + len <= s.size() && util::is_valid_utf8(std::string_view(s).substr(i, len))) {
        out.append(s, i, len);
        i += len;
        continue;
      }
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// Which optional keys the file wrote, for the start-up warnings.
struct Presence {
  bool tls = false;
  bool cors_origins = false;
};

struct TypeError {
  std::string message;
  toml::source_region where;
};

std::string describe_node(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + util::json_debug_quote(node.as_string()->get());
    case toml::node_type::integer:
      return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point: {
      const double d = node.as_floating_point()->get();
      std::string shown = std::isnan(d)   ? "NaN"
                          : std::isinf(d) ? (d < 0 ? "-inf" : "inf")
                                          : nlohmann::json(d).dump();
      return "floating point `" + shown + "`";
    }
    case toml::node_type::boolean:
      return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      return "value";
  }
}

TypeError invalid_type(const toml::node& node, std::string_view expected) {
  return {"invalid type: " + describe_node(node) + ", expected " + std::string(expected), node.source()};
}

std::optional<TypeError> read_text(const toml::node& node, std::string_view expected,
                                   std::optional<std::string>& out) {
  const auto* s = node.as_string();
  if (s == nullptr) return invalid_type(node, expected);
  out = s->get();
  return std::nullopt;
}

std::optional<TypeError> read_path(const toml::node& node, std::optional<fs::path>& out) {
  std::optional<std::string> text;
  if (auto e = read_text(node, "path string", text)) return e;
  out = fs::path(*text);
  return std::nullopt;
}

std::optional<TypeError> read_server(const toml::node& node, ServerSection& out, Presence& presence) {
  const toml::table* table = node.as_table();
  if (!table) return invalid_type(node, "struct ServerSection");
  for (const auto& [key, value] : *table) {
    const std::string_view k = key.str();
    if (k == "bind") {
      if (auto e = read_text(value, "a string", out.bind)) return e;
    } else if (k == "cors_origins") {
      const toml::array* array = value.as_array();
      if (!array) return invalid_type(value, "a sequence");
      presence.cors_origins = true;
      out.cors_origins.clear();
      for (const auto& element : *array) {
        std::optional<std::string> text;
        if (auto e = read_text(element, "a string", text)) return e;
        out.cors_origins.push_back(std::move(*text));
      }
    } else if (k == "tls_cert") {
      if (auto e = read_path(value, out.tls_cert)) return e;
      presence.tls = true;
    } else if (k == "tls_key") {
      if (auto e = read_path(value, out.tls_key)) return e;
      presence.tls = true;
    }
  }
  return std::nullopt;
}

std::optional<TypeError> read_storage(const toml::node& node, StorageSection& out) {
  const toml::table* table = node.as_table();
  if (!table) return invalid_type(node, "struct StorageSection");
  for (const auto& [key, value] : *table) {
    const std::string_view k = key.str();
    if (k == "data_dir") {
      if (auto e = read_path(value, out.data_dir)) return e;
    } else if (k == "log_dir") {
      if (auto e = read_path(value, out.log_dir)) return e;
    }
  }
  return std::nullopt;
}

std::string_view line_of(std::string_view text, std::uint32_t line) {
  std::size_t start = 0;
  for (std::uint32_t l = 1; l < line; ++l) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view out = text.substr(start, end - start);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return out;
}

// "TOML parse error at line L, column C", the offending line with a marker
// under the position, then the message.
std::string format_toml_error(std::string_view text, const toml::source_region& where,
                              std::string_view message) {
  const std::uint32_t line = where.begin.line ? where.begin.line : 1;
  const std::uint32_t column = where.begin.column ? where.begin.column : 1;
  std::size_t width = 1;
  if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
    width = where.end.column - where.begin.column;
  }
  const std::string number = std::to_string(line);
  const std::string gutter(number.size(), ' ');
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
  out += gutter + " |\n";
  out += number + " | " + std::string(line_of(text, line)) + "\n";
  out += gutter + " | " + std::string(column - 1, ' ') + std::string(width, '^') + "\n";
  out += message;
  return out;
}

Result<ServerConfig> parse_with_presence(std::string_view text, const fs::path& path, Presence& presence) {
  const std::string prefix = "parse " + quote_path(path) + ": ";
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Err{prefix + format_toml_error(text, e.source(), e.description())};
  }
  ServerConfig config;
  std::optional<TypeError> error;
  for (const auto& [key, value] : root) {
    if (key.str() == "server") {
      error = read_server(value, config.server, presence);
    } else if (key.str() == "storage") {
      error = read_storage(value, config.storage);
    }
    if (error) return Err{prefix + format_toml_error(text, error->where, error->message)};
  }
  return config;
}

// Missing entries only; a path that exists but cannot be inspected is an
// error the operator has to see.
bool is_not_present(int err) { return err == ENOENT || err == ENOTDIR; }

Result<std::optional<std::string>> read_whole_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (is_not_present(err)) return std::optional<std::string>{};
    return Err{"read " + quote_path(path) + ": " + util::os_error_text(err)};
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{"read " + quote_path(path) + ": " + util::os_error_text(errno)};
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Err{"read " + quote_path(path) + ": " + util::os_error_text(err)};
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!util::is_valid_utf8(data))
    return Err{"read " + quote_path(path) + ": stream did not contain valid UTF-8"};
  return std::optional<std::string>(std::move(data));
}

Result<ServerConfig> load_with_presence(const fs::path& path, Presence& presence) {
  auto text = TW_TRY(read_whole_file(path));
  if (!text) {
    observability::info(kLogTarget,
                        "config file " + quote_path(path) + " not present; using environment + defaults");
    return ServerConfig{};
  }
  return parse_with_presence(*text, path, presence);
}

}  // namespace

Result<ServerConfig> parse_config_text(std::string_view text, const fs::path& path) {
  Presence presence;
  return parse_with_presence(text, path, presence);
}

Result<ServerConfig> load_config_file(const fs::path& path) {
  Presence presence;
  return load_with_presence(path, presence);
}

fs::path config_path_from_env(const util::EnvSource& env) {
  auto value = util::env_var("TARNWELL_CONFIG", env);
  if (!value) return fs::path(std::string(kDefaultConfigPath));
  return fs::path(*value);
}

Result<ServerConfig> load_config_file_noting_unused(const fs::path& path) {
  Presence presence;
  auto loaded = load_with_presence(path, presence);
  if (!loaded) return loaded;
  if (presence.tls) {
    observability::warn(
        kLogTarget, "tls_cert/tls_key in " + quote_path(path) +
                        " are not used: this server does not serve TLS; put a TLS-terminating reverse proxy "
                        "in front of it");
  }
  if (presence.cors_origins) {
    observability::warn(kLogTarget, "cors_origins in " + quote_path(path) +
                                        " is not used: allowed origins come from TARNWELL_CORS_ORIGINS (see "
                                        "/etc/tarnwell/tarnwell.env)");
  }
  return loaded;
}

ServerConfig load_startup_config(const fs::path& path) {
  auto loaded = load_config_file_noting_unused(path);
  if (!loaded) {
    observability::warn(kLogTarget, "config load failed (" + loaded.error() + "); using defaults");
    return ServerConfig{};
  }
  return std::move(loaded).value();
}

}  // namespace tarnwell::config
