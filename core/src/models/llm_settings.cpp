#include "models/llm_settings.hpp"

#include <cmath>
#include <iterator>
#include <limits>

#include "models/json_read.hpp"
#include "util/json.hpp"

namespace tarnwell::models {
namespace {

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

constexpr std::string_view kProviderTags[] = {"ollama", "openai", "anthropic", "disabled"};

// Any JSON number, taken to the nearest float; one beyond the float range is
// refused rather than turned into an infinity that would be stored as null.
util::JsonResult<float> read_temperature(const util::JsonValue& v, util::JsonDecodeContext& ctx) {
  auto d = util::json_detail::read_double(v, ctx, "f32");
  if (!d) return Err{std::move(d).error()};
  const double x = *d;
  constexpr double kMax = std::numeric_limits<float>::max();
  // Half a unit in the last place above the largest float: from there on,
  // rounding to nearest gives an infinity.
  constexpr double kOverflow = kMax + 0x1p103;
  if (!std::isfinite(x) || std::fabs(x) >= kOverflow)
    return Err{ctx.error_at("temperature out of range", v.end)};
  if (std::fabs(x) > kMax)
    return x < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
  return static_cast<float>(x);
}

template <class P>
util::JsonRecord<P> provider_record(const char* name, util::JsonField<P> credential) {
  return util::JsonRecord<P>{name,
                             {
                                 std::move(credential),
                                 util::json_field("model", &P::model),
                                 util::json_optional("temperature", &P::temperature, read_temperature),
                             }};
}

const util::JsonRecord<OllamaProvider>& ollama_record() {
  static const auto r = provider_record<OllamaProvider>(
      "variant LLMProvider::Ollama", util::json_field("endpoint", &OllamaProvider::endpoint));
  return r;
}
// An API key is a credential: its input never appears in an error.
const util::JsonRecord<OpenAiProvider>& openai_record() {
  static const auto r = provider_record<OpenAiProvider>(
      "variant LLMProvider::OpenAI", util::json_field("api_key", &OpenAiProvider::api_key).secret());
  return r;
}
const util::JsonRecord<AnthropicProvider>& anthropic_record() {
  static const auto r = provider_record<AnthropicProvider>(
      "variant LLMProvider::Anthropic", util::json_field("api_key", &AnthropicProvider::api_key).secret());
  return r;
}

template <class P>
util::JsonResult<LLMProvider> as_provider(util::JsonResult<P> r) {
  if (!r) return Err{std::move(r).error()};
  return LLMProvider(std::move(r).value());
}

util::JsonResult<LLMProvider> read_provider(const util::JsonValue& v, util::JsonDecodeContext& ctx) {
  if (!v.is_object()) return Err{ctx.invalid_type(v, "internally tagged enum LLMProvider")};
  const util::JsonMember* tag = nullptr;
  util::JsonValue fields = util::JsonValue::make_object();
  fields.begin = v.begin;
  fields.end = v.end;
  fields.truncated = v.truncated;
  for (const auto& m : v.members) {
    if (m.key == "type") {
      if (tag != nullptr) return Err{ctx.duplicate_field("type", m)};
      tag = &m;
      continue;
    }
    fields.members.push_back(m);
  }
  if (tag == nullptr) {
    if (v.truncated) return Err{ctx.syntax_error()};
    return Err{ctx.missing_field("type", v)};
  }
  if (!tag->has_value) return Err{ctx.syntax_error()};
  if (!tag->value.is_string()) return Err{ctx.invalid_type(tag->value, "variant identifier")};
  std::size_t index = std::size(kProviderTags);
  for (std::size_t i = 0; i < std::size(kProviderTags); ++i) {
    if (kProviderTags[i] == tag->value.string) index = i;
  }
  switch (index) {
    case 0:
      return as_provider(ollama_record()(fields, ctx));
    case 1:
      return as_provider(openai_record()(fields, ctx));
    case 2:
      return as_provider(anthropic_record()(fields, ctx));
    case 3:
      if (v.truncated) return Err{ctx.syntax_error()};
      return LLMProvider(DisabledProvider{});
    default:
      return Err{ctx.unknown_variant(tag->value.string, kProviderTags, tag->value.end)};
  }
}

const util::JsonRecord<NLPConfig>& nlp_record() {
  static const util::JsonRecord<NLPConfig> r{
      "NLPConfig",
      {
          util::json_field("provider", &NLPConfig::provider, read_provider),
          util::json_field("max_tokens", &NLPConfig::max_tokens),
          util::json_field("timeout_seconds", &NLPConfig::timeout_seconds),
          util::json_field("enable_cache", &NLPConfig::enable_cache),
          util::json_field("batch_size", &NLPConfig::batch_size),
          util::json_default("language_hints", &NLPConfig::language_hints,
                             [] { return default_language_hints(); }),
      }};
  return r;
}

}  // namespace

Result<NLPConfig> parse_nlp_config_text(std::string_view text) { return read_text_with(text, nlp_record()); }

Result<NLPConfig> deserialize_nlp_config(const nlohmann::json& value) {
  return read_value_with(value, nlp_record());
}

Result<LLMProvider> deserialize_llm_provider(const nlohmann::json& value) {
  return read_value_with(value, read_provider);
}

util::JsonResult<LLMProvider> read_llm_provider_json(const util::JsonValue& value,
                                                     util::JsonDecodeContext& ctx) {
  return read_provider(value, ctx);
}

std::string_view llm_provider_tag(const LLMProvider& p) { return kProviderTags[p.index()]; }

std::vector<std::string> default_language_hints() {
  return {"English", "Hindi", "Tamil", "Telugu", "Marathi", "Kannada"};
}

NLPConfig default_nlp_config() {
  NLPConfig c;
  c.language_hints = default_language_hints();
  return c;
}

std::string write_nlp_config_text(const NLPConfig& c) {
  // The stored text shows the float's own shortest digits (0.7, not 0.699999988079071).
  return util::json_pretty(config_value<nlohmann::ordered_json>(c, util::json_double_from_float));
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
