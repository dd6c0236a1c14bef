// Feeds arbitrary bytes through the parsing a request body and query meet
// before any handler runs: the JSON body reader with its nesting limit, the
// argument-key rewrite, the envelope writer, the query and path decoders.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dispatch.hpp"
#include "http/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parsed = tarnwell::server::parse_json_body(in);
  if (parsed) {
    auto normalized = tarnwell::server::normalize_arg_keys(*parsed);
    // Rewriting twice changes nothing more.
    if (tarnwell::server::normalize_arg_keys(normalized) != normalized) __builtin_trap();
    (void)tarnwell::server::envelope_json(true, normalized, nullptr);
  }
  for (const auto& [k, v] : tarnwell::server::http::parse_form(in)) (void)k.size();
  (void)tarnwell::server::http::percent_decode(in);
  (void)tarnwell::server::snake_case_key(in);
  return 0;
}
