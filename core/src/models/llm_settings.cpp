#include "models/llm_settings.hpp"

#include <cmath>

namespace tarnwell::models {
namespace {

// Declaration order and 32-bit floats, so a stored 0.7 reads "0.7".
using StoredJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                        std::uint64_t, float>;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

template <class Json, class Temperature>
Json provider_value(const LLMProvider& provider, Temperature widen) {
  Json out = Json::object();
  out["type"] = std::string(llm_provider_tag(provider));
  auto temperature = [&](const std::optional<float>& t) {
    return (t && std::isfinite(*t)) ? Json(widen(*t)) : Json(nullptr);
  };
  std::visit(Overloaded{
                 [&](const OllamaProvider& p) {
                   out["endpoint"] = p.endpoint;
                   out["model"] = p.model;
                   out["temperature"] = temperature(p.temperature);
                 },
                 [&](const OpenAiProvider& p) {
                   out["api_key"] = p.api_key;
                   out["model"] = p.model;
                   out["temperature"] = temperature(p.temperature);
                 },
                 [&](const AnthropicProvider& p) {
                   out["api_key"] = p.api_key;
                   out["model"] = p.model;
                   out["temperature"] = temperature(p.temperature);
                 },
                 [&](const DisabledProvider&) {},
             },
             provider);
  return out;
}

template <class Json, class Temperature>
Json config_value(const NLPConfig& c, Temperature widen) {
  Json out = Json::object();
  out["provider"] = provider_value<Json>(c.provider, widen);
  out["max_tokens"] = c.max_tokens;
  out["timeout_seconds"] = c.timeout_seconds;
  out["enable_cache"] = c.enable_cache;
  out["batch_size"] = c.batch_size;
  out["language_hints"] = Json::array();
  for (const auto& hint : c.language_hints) out["language_hints"].push_back(hint);
  return out;
}

}  // namespace

std::string_view llm_provider_tag(const LLMProvider& p) {
  static constexpr std::string_view kTags[] = {"ollama", "openai", "anthropic", "disabled"};
  return kTags[p.index()];
}

std::vector<std::string> default_language_hints() {
  return {"English", "Hindi", "Tamil", "Telugu", "Marathi", "Kannada"};
}

NLPConfig default_nlp_config() {
  NLPConfig c;
  c.language_hints = default_language_hints();
  return c;
}

std::string write_nlp_config_text(const NLPConfig& c) {
  const auto value = config_value<StoredJson>(c, [](float t) { return t; });
  return value.dump(2, ' ', false, StoredJson::error_handler_t::replace);
}

nlohmann::json serialize_nlp_config(const NLPConfig& c) {
  return config_value<nlohmann::json>(c, [](float t) { return static_cast<double>(t); });
}

std::string NlpError::display() const {
  switch (kind) {
    case Kind::DetectionFailed:
      return "NLP detection failed: " + detail;
    case Kind::ProviderNotConfigured:
      return "Provider not configured";
    case Kind::RequestFailed:
      return "HTTP request failed: " + detail;
    case Kind::JsonParsingFailed:
      return "JSON parsing failed: " + detail;
  }
  return detail;
}

}  // namespace tarnwell::models
