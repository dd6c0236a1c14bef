// Feeds arbitrary expressions, validator keys, keywords and samples to the
// pattern dry run: it must answer or refuse, never hang or crash. The input
// is split at NUL bytes into expression, key, keyword and sample.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/patterns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    auto nul = in.find('\0', start);
    parts.emplace_back(in.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos || parts.size() == 4) break;
    start = nul + 1;
  }
  parts.resize(4);
  // Request bodies reach handlers only as valid UTF-8: other bytes are
  // refused by the body reader, so they are left out here too.
  auto text = [](const std::string& s) -> nlohmann::json {
    try {
      (void)nlohmann::json(s).dump();
      return s;
    } catch (const nlohmann::json::exception&) {
      return "";
    }
  };
  nlohmann::json pattern = {{"entity_name", "E"},
                            {"regex_pattern", text(parts[0])},
                            {"pii_type", "T"},
                            {"validator", text(parts[1])},
                            {"context_keywords", nlohmann::json::array({text(parts[2])})}};
  auto r = tarnwell::server::handlers::run_pattern_test({{"pattern", pattern}, {"input", text(parts[3])}});
  if (r) (void)r->dump();
  return 0;
}
