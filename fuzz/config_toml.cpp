// Arbitrary bytes through the configuration file's text path: the UTF-8 check
// the loader applies first, then the TOML mapping onto ServerConfig.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "observability/log.hpp"
#include "util/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tarnwell::observability::LogCapture* quiet = new tarnwell::observability::LogCapture();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!tarnwell::util::is_valid_utf8(text)) return 0;
  auto result = tarnwell::config::parse_config_text(text, "fuzz.toml");
  if (result.ok()) {
    // A record that loaded must hold only what the file wrote.
    for (const auto& origin : result->server.cors_origins) {
      if (origin.size() > size) __builtin_trap();
    }
  } else if (result.error().rfind("parse \"fuzz.toml\": TOML parse error at line ", 0) != 0) {
    __builtin_trap();
  }
  return 0;
}
