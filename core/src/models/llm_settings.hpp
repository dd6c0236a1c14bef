#pragma once
// Settings of the LLM-assisted detector, kept as one pretty-printed JSON text
// under "llm_config", and the error type of the LLM client.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/duration.hpp"
#include "util/json_decode.hpp"
#include "util/result.hpp"

namespace tarnwell::models {

struct OllamaProvider {
  std::string endpoint;
  std::string model;
  std::optional<float> temperature;
  friend bool operator==(const OllamaProvider&, const OllamaProvider&) = default;
};
struct OpenAiProvider {
  std::string api_key;
  std::string model;
  std::optional<float> temperature;
  friend bool operator==(const OpenAiProvider&, const OpenAiProvider&) = default;
};
struct AnthropicProvider {
  std::string api_key;
  std::string model;
  std::optional<float> temperature;
  friend bool operator==(const AnthropicProvider&, const AnthropicProvider&) = default;
};
struct DisabledProvider {
  friend bool operator==(const DisabledProvider&, const DisabledProvider&) = default;
};

// Variant order: "ollama", "openai", "anthropic", "disabled".
using LLMProvider = std::variant<OllamaProvider, OpenAiProvider, AnthropicProvider, DisabledProvider>;

std::string_view llm_provider_tag(const LLMProvider& p);

struct NLPConfig {
  LLMProvider provider = DisabledProvider{};
  std::uint32_t max_tokens = 4096;
  std::uint64_t timeout_seconds = 60;
  bool enable_cache = true;
  std::uint64_t batch_size = 10;
  std::vector<std::string> language_hints;

  // timeout_seconds as a clock duration, clamped.
  std::chrono::seconds timeout() const { return clamped_seconds(timeout_seconds); }

  friend bool operator==(const NLPConfig&, const NLPConfig&) = default;
};

// "English", "Hindi", "Tamil", "Telugu", "Marathi", "Kannada".
std::vector<std::string> default_language_hints();
// The record used while nothing is stored.
NLPConfig default_nlp_config();

// Stored form: two-space pretty text, declaration order, no trailing newline.
std::string write_nlp_config_text(const NLPConfig& c);
// Reply form: a JSON value (keys in byte order; temperature widened to double).
nlohmann::json serialize_nlp_config(const NLPConfig& c);

// Readers; errors are the strict reader's texts. A temperature outside the
// float range fails with "temperature out of range" (callers prefix
// "invalid LLM config: " or "parse LLM config failed: ").
Result<NLPConfig> parse_nlp_config_text(std::string_view text);
Result<NLPConfig> deserialize_nlp_config(const nlohmann::json& value);
Result<LLMProvider> deserialize_llm_provider(const nlohmann::json& value);
// Member reader for decoders of records that embed a provider.
util::JsonResult<LLMProvider> read_llm_provider_json(const util::JsonValue& value,
                                                     util::JsonDecodeContext& ctx);

// The LLM client's error; display() gives its text.
struct NlpError {
  enum class Kind : std::uint8_t { DetectionFailed, ProviderNotConfigured, RequestFailed, JsonParsingFailed };
  Kind kind = Kind::DetectionFailed;
  std::string detail;

  static NlpError detection_failed(std::string d) { return {Kind::DetectionFailed, std::move(d)}; }
  static NlpError provider_not_configured() { return {Kind::ProviderNotConfigured, {}}; }
  static NlpError request_failed(std::string d) { return {Kind::RequestFailed, std::move(d)}; }
  static NlpError json_parsing_failed(std::string d) { return {Kind::JsonParsingFailed, std::move(d)}; }

  // "NLP detection failed: {}", "Provider not configured",
  // "HTTP request failed: {}", "JSON parsing failed: {}".
  std::string display() const;
};

}  // namespace tarnwell::models
