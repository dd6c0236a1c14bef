#pragma once
// The LLM chat client: asks a model (an Ollama node, OpenAI or Anthropic)
// which columns of one table row hold personal data, and reads its answer as
// detections. It keeps no state: every call builds its own HTTP client, sends
// at most one request and never retries. Nothing here logs, and no error text
// holds the API key.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/llm_settings.hpp"
#include "util/result.hpp"

namespace tarnwell::scanner {

struct NLPDetectionResult {
  std::string column_name;
  std::string pii_type;
  float confidence = 0;
  std::string matched_value;
  std::optional<std::string> reasoning;
  friend bool operator==(const NLPDetectionResult&, const NLPDetectionResult&) = default;
};

struct NLPDetectionResponse {
  std::vector<NLPDetectionResult> findings;
  bool success = true;
  std::optional<std::string> error;
  friend bool operator==(const NLPDetectionResponse&, const NLPDetectionResponse&) = default;
};

// One row to analyse; the order in which columns reach the prompt is the
// map's own.
struct RowSample {
  std::string table;
  std::string database;
  std::unordered_map<std::string, std::string> columns;
};

using LlmResult = Result<NLPDetectionResponse, models::NlpError>;

// Answers of providers and nodes are read up to this size; a longer body is
// a transport failure.
inline constexpr std::size_t kMaxLlmAnswerBytes = 16 * 1024 * 1024;

// The fixed instructions sent with every row (57 lines, 1,952 bytes).
extern const std::string_view kLlmSystemPrompt;

// The row as the model reads it; names and values are written unquoted.
std::string build_row_prompt(const RowSample& row, const std::vector<std::string>& language_hints);

// Reads the span from the first "{" to the last "}" of a model's text as an
// NLPDetectionResponse. Text without such a span is an empty, successful
// answer; a span that does not read fails with JsonParsingFailed
// "Failed to parse LLM response: {reader's description}".
LlmResult parse_llm_detection_response(std::string_view text);

// Sends the row to the configured provider and reads the answer; "disabled"
// answers at once, without a request. Blocks the calling thread for at most
// the settings' time limit; must be called without the store lock.
LlmResult call_llm_detector(const models::NLPConfig& config, const RowSample& row);

// The exchange under call_llm_detector: the model's text, or nothing when the
// provider answered successfully without a text member where the model's
// answer belongs. Not for the "disabled" provider (RequestFailed).
Result<std::optional<std::string>, models::NlpError> request_llm_completion(const models::NLPConfig& config,
                                                                            const RowSample& row);

// Whether an Ollama endpoint is an http or https URL without user
// information, query or fragment.
bool is_acceptable_ollama_endpoint(std::string_view endpoint);

// The OpenAI and Anthropic base addresses (scheme and host). Only test
// programs replace them; nullopt restores the public endpoints.
struct LlmProviderBases {
  std::string openai;
  std::string anthropic;
};
LlmProviderBases llm_provider_bases();
void set_llm_provider_bases_for_tests(std::optional<LlmProviderBases> bases);

}  // namespace tarnwell::scanner
