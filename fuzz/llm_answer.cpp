// Feeds arbitrary bytes to the readers of model and node answers: the
// detection-answer reader and the readers of a node's model lists. None may
// crash; what the answer reader accepts must come from a span it could see.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "handlers/llm.hpp"
#include "scanner/hybrid_scanner.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = tarnwell::scanner::parse_llm_detection_response(text);
  if (answer.ok()) {
    // Every finding needs at least an object's worth of bytes.
    if (answer->findings.size() > size) std::abort();
  } else if (answer.error().kind != tarnwell::models::NlpError::Kind::JsonParsingFailed) {
    std::abort();
  }
  auto body = tarnwell::util::parse_json_to_nlohmann(text);
  if (body.ok()) {
    const auto load = tarnwell::server::handlers::read_node_load(*body);
    if (!(load.vram_gb >= 0.0) || std::isnan(load.vram_gb)) std::abort();
    const auto names = tarnwell::server::handlers::read_model_names(*body);
    if (!names.is_array()) std::abort();
    for (const auto& n : names)
      if (!n.is_string()) std::abort();
  }
  return 0;
}
