#pragma once
// Glue between this folder's readers and the strict JSON decoder: running a
// decoder on an nlohmann value or on text, with the error as plain text.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwell::models {

template <class Reader>
Result<util::json_reader_value_t<Reader>> read_value_with(const nlohmann::json& value, const Reader& reader) {
  auto r = util::read_json_value(value, reader);
  if (!r) return Err{r.error().text()};
  return std::move(r).value();
}

template <class Reader>
Result<util::json_reader_value_t<Reader>> read_text_with(std::string_view text, const Reader& reader) {
  auto r = util::read_json_text(text, reader);
  if (!r) return Err{r.error().text()};
  return std::move(r).value();
}

}  // namespace tarnwell::models
