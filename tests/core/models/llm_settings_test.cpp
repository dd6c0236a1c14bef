/*
 * Checks how language model settings are written and read. A config becomes either a plain json
 * reply or a pretty text in declaration order, and both can be read back. Readers return a value
 * or an error text, whose wording is pinned here. The provider is a variant stored as an object
 * whose type member picks the alternative, and with it the fields that are required. Errors from
 * the text reader are matched by their beginning.
 */
#include "models/llm_settings.hpp"

#include <gtest/gtest.h>

namespace tarnwell::models {
namespace {

using nlohmann::json;

TEST(LlmSettings, DefaultRecord) {
  const NLPConfig c = default_nlp_config();
  EXPECT_EQ(c.provider, LLMProvider(DisabledProvider{}));
  EXPECT_EQ(c.max_tokens, 4096u);
  EXPECT_EQ(c.timeout_seconds, 60u);
  EXPECT_TRUE(c.enable_cache);
  EXPECT_EQ(c.batch_size, 10u);
  EXPECT_EQ(c.language_hints,
            (std::vector<std::string>{"English", "Hindi", "Tamil", "Telugu", "Marathi", "Kannada"}));
  // The reply form sorts its keys, so provider comes near the end here although it is the first
  // member of the stored text.
  EXPECT_EQ(
      serialize_nlp_config(c).dump(),
      R"({"batch_size":10,"enable_cache":true,"language_hints":["English","Hindi","Tamil","Telugu","Marathi",)"
      R"("Kannada"],"max_tokens":4096,"provider":{"type":"disabled"},"timeout_seconds":60})");
}

TEST(LlmSettings, StoredFormIsPrettyInDeclarationOrder) {
  NLPConfig c = default_nlp_config();
  c.provider = OllamaProvider{"http://localhost:11434", "llama3", 0.7f};
  c.language_hints = {};
  // The temperature is a float, and the stored text uses the shortest decimal that identifies that
  // float, so 0.7f is written as 0.7. The empty hint list is written too, because leaving it out
  // would mean something else to the reader.
  EXPECT_EQ(write_nlp_config_text(c),
            "{\n"
            "  \"provider\": {\n"
            "    \"type\": \"ollama\",\n"
            "    \"endpoint\": \"http://localhost:11434\",\n"
            "    \"model\": \"llama3\",\n"
            "    \"temperature\": 0.7\n"
            "  },\n"
            "  \"max_tokens\": 4096,\n"
            "  \"timeout_seconds\": 60,\n"
            "  \"enable_cache\": true,\n"
            "  \"batch_size\": 10,\n"
            "  \"language_hints\": []\n"
            "}");
  const json reply = serialize_nlp_config(c);
  // In the reply the float is widened to a double before printing, which shows the nearest float
  // to 0.7 as 0.699999988079071. Reading it back and narrowing gives the same float.
  EXPECT_EQ(
      reply.at("provider").dump(),
      R"({"endpoint":"http://localhost:11434","model":"llama3","temperature":0.699999988079071,"type":"ollama"})");
  // The match starts at offset 4: an opening brace, a line break and two spaces of indent come
  // before it.
  EXPECT_EQ(
      write_nlp_config_text(default_nlp_config()).find("\"provider\": {\n    \"type\": \"disabled\"\n  },"),
      4u);
}

TEST(LlmSettings, EveryVariantRoundTrips) {
  // The temperatures cover unset and set values, and the empty API key shows that a key only has
  // to be present, not filled in.
  const LLMProvider providers[] = {
      OllamaProvider{"http://o", "m", std::nullopt},
      OpenAiProvider{"sk-x", "gpt", 1.0f},
      AnthropicProvider{"", "claude", 0.25f},
      DisabledProvider{},
  };
  for (const auto& p : providers) {
    NLPConfig c = default_nlp_config();
    c.provider = p;
    // These are the largest 32-bit and 64-bit unsigned values. The second would become
    // 18446744073709551616 if it passed through a double, so the round trip shows that integers
    // stay integers.
    c.max_tokens = 4294967295u;
    c.batch_size = 18446744073709551615ull;
    const std::string text = write_nlp_config_text(c);
    auto back = parse_nlp_config_text(text);
    ASSERT_TRUE(back.ok()) << text << "\n" << back.error();
    EXPECT_EQ(*back, c) << text;
    auto from_reply = deserialize_nlp_config(serialize_nlp_config(c));
    ASSERT_TRUE(from_reply.ok()) << from_reply.error();
    EXPECT_EQ(*from_reply, c);
  }
}

TEST(LlmSettings, LanguageHints) {
  auto missing = parse_nlp_config_text(
      R"({"provider":{"type":"disabled"},"max_tokens":1,"timeout_seconds":2,"enable_cache":false,"batch_size":3})");
  ASSERT_TRUE(missing.ok()) << missing.error();
  // A missing list means the default hints, while an empty list is a choice that has to be kept.
  EXPECT_EQ(missing->language_hints, default_language_hints());
  auto empty = parse_nlp_config_text(
      R"({"provider":{"type":"disabled"},"max_tokens":1,"timeout_seconds":2,"enable_cache":false,"batch_size":3,)"
      R"("language_hints":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->language_hints.empty());
  // The empty list must survive writing as well. If the writer dropped it, the next read would
  // bring back the six default languages.
  EXPECT_TRUE(parse_nlp_config_text(write_nlp_config_text(*empty))->language_hints.empty());
}

// Holds the five required members and leaves out language_hints, the one that may be missing. The
// result is valid, so a test that changes one member knows where an error comes from.
json base() {
  return json{{"provider", {{"type", "disabled"}}},
              {"max_tokens", 1},
              {"timeout_seconds", 2},
              {"enable_cache", true},
              {"batch_size", 3}};
}

TEST(LlmSettings, ValueRules) {
  // Each case sets one key of base() to the given value and expects either a successful read or
  // this exact error.
  struct Case {
    const char* name;
    const char* key;
    json value;
    const char* error;  // nullptr: reads
  };
  // An integer outside the u32 range is an invalid value, as with 4294967296, which is 2^32,
  // whereas 1.5 and null are invalid types. Null does not stand for a missing list of hints. The
  // provider tag is matched by exact case, and 1e39 fails because the largest float is about
  // 3.4e38.
  const Case cases[] = {
      {"max_tokens too big", "max_tokens", 4294967296ull,
       "invalid value: integer `4294967296`, expected u32"},
      {"max_tokens negative", "max_tokens", -1, "invalid value: integer `-1`, expected u32"},
      {"max_tokens fraction", "max_tokens", 1.5, "invalid type: floating point `1.5`, expected u32"},
      {"max_tokens zero", "max_tokens", 0, nullptr},
      {"max_tokens null", "max_tokens", nullptr, "invalid type: null, expected u32"},
      {"enable_cache number", "enable_cache", 1, "invalid type: integer `1`, expected a boolean"},
      {"hints null", "language_hints", nullptr, "invalid type: null, expected a sequence"},
      {"hints number", "language_hints", json::array({"a", 1}),
       "invalid type: integer `1`, expected a string"},
      {"provider string", "provider", "ollama",
       "invalid type: string \"ollama\", expected internally tagged enum LLMProvider"},
      {"capital tag",
       "provider",
       {{"type", "Ollama"}},
       "unknown variant `Ollama`, expected one of `ollama`, `openai`, `anthropic`, `disabled`"},
      {"no tag", "provider", {{"endpoint", "e"}, {"model", "m"}}, "missing field `type`"},
      {"openai without key", "provider", {{"type", "openai"}, {"model", "m"}}, "missing field `api_key`"},
      {"ollama without model", "provider", {{"endpoint", "e"}, {"type", "ollama"}}, "missing field `model`"},
      {"temperature string",
       "provider",
       {{"type", "ollama"}, {"endpoint", "e"}, {"model", "m"}, {"temperature", "hot"}},
       "invalid type: string \"hot\", expected f32"},
      {"temperature too big",
       "provider",
       {{"type", "ollama"}, {"endpoint", "e"}, {"model", "m"}, {"temperature", 1e39}},
       "temperature out of range"},
      {"temperature too small",
       "provider",
       {{"type", "anthropic"}, {"api_key", "k"}, {"model", "m"}, {"temperature", -1e300}},
       "temperature out of range"},
      {"model number",
       "provider",
       {{"type", "openai"}, {"api_key", "k"}, {"model", 4}},
       "invalid type: integer `4`, expected a string"},
  };
  for (const auto& c : cases) {
    json input = base();
    // Replaces the member, or adds it in the case of language_hints, which base() does not
    // contain.
    input[c.key] = c.value;
    auto r = deserialize_nlp_config(input);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  json input = base();
  input.erase("provider");
  input.erase("batch_size");
  // With two members missing, the error names the one declared first, so provider is reported and
  // not batch_size.
  EXPECT_EQ(deserialize_nlp_config(input).error(), "missing field `provider`");
  // An empty array is refused for its length, not for its type, unlike the string on the next
  // line.
  EXPECT_EQ(deserialize_nlp_config(json::array()).error().rfind("invalid length 0", 0), 0u);
  EXPECT_EQ(deserialize_nlp_config("x").error(), "invalid type: string \"x\", expected struct NLPConfig");
}

TEST(LlmSettings, ProviderReading) {
  // The type member need not come first, the integer 1 reads as the float 1.0, and api_key is
  // dropped because the ollama alternative has no such field.
  auto r = deserialize_llm_provider(json{
      {"model", "m"}, {"temperature", 1}, {"endpoint", "e"}, {"type", "ollama"}, {"api_key", "dropped"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, LLMProvider(OllamaProvider{"e", "m", 1.0f}));
  auto null_temp = deserialize_llm_provider(
      json{{"type", "openai"}, {"api_key", ""}, {"model", "m"}, {"temperature", nullptr}});
  // A null temperature reads the same as an absent one, unlike max_tokens, where null is an error.
  EXPECT_EQ(*null_temp, LLMProvider(OpenAiProvider{"", "m", std::nullopt}));
  // Past the largest float but below the rounding boundary: the largest float.
  auto edge = deserialize_llm_provider(
      json{{"type", "openai"}, {"api_key", "k"}, {"model", "m"}, {"temperature", 3.40282356e38}});
  ASSERT_TRUE(edge.ok()) << edge.error();
  // The largest float is about 3.40282347e38 and the boundary lies half a step above it, near
  // 3.40282357e38. The input 3.40282356e38 falls between them and so rounds down.
  EXPECT_EQ(std::get<OpenAiProvider>(*edge).temperature, std::numeric_limits<float>::max());
  // The boundary itself would round to an infinity.
  EXPECT_EQ(
      deserialize_llm_provider(
          json{{"type", "openai"}, {"api_key", "k"}, {"model", "m"}, {"temperature", 3.4028235677973366e38}})
          .error(),
      "temperature out of range");

  NLPConfig c = default_nlp_config();
  c.provider = *deserialize_llm_provider(json{{"type", "disabled"}, {"model", "m"}});
  EXPECT_EQ(c.provider, LLMProvider(DisabledProvider{}));
  // The stray model was dropped on reading, so it cannot come back in the stored text.
  EXPECT_EQ(write_nlp_config_text(c).find("model"), std::string::npos);
}

TEST(LlmSettings, TextReaderRules) {
  const std::string ok =
      R"({"provider":{"type":"disabled"},"max_tokens":1,"timeout_seconds":2,"enable_cache":true,"batch_size":3})";
  EXPECT_TRUE(parse_nlp_config_text(ok).ok());
  // White space may surround the object, but anything else after it is an error.
  EXPECT_TRUE(parse_nlp_config_text(" \n" + ok + "\n ").ok());
  EXPECT_EQ(parse_nlp_config_text(ok + " x").error().rfind("trailing characters", 0), 0u);
  // Parsing into a json value first would silently keep one of the two entries, so repeated names
  // have to be caught while the text itself is read. The next case shows that this also holds
  // inside the provider.
  auto dup = parse_nlp_config_text(
      R"({"provider":{"type":"disabled"},"max_tokens":1,"max_tokens":2,"timeout_seconds":2,"enable_cache":true,"batch_size":3})");
  EXPECT_EQ(dup.error().rfind("duplicate field `max_tokens`", 0), 0u);
  auto dup_type = parse_nlp_config_text(
      R"({"provider":{"type":"disabled","type":"ollama"},"max_tokens":1,"timeout_seconds":2,"enable_cache":true,"batch_size":3})");
  EXPECT_EQ(dup_type.error().rfind("duplicate field `type`", 0), 0u);
  // A future setting is skipped and not written back.
  auto future = parse_nlp_config_text(
      R"({"provider":{"type":"disabled"},"max_tokens":1,"timeout_seconds":2,"enable_cache":true,"batch_size":3,"future":[1]})");
  ASSERT_TRUE(future.ok());
  EXPECT_EQ(write_nlp_config_text(*future).find("future"), std::string::npos);
  EXPECT_EQ(parse_nlp_config_text("[]").error().rfind("invalid length 0", 0), 0u);
  EXPECT_EQ(parse_nlp_config_text("null").error().rfind("invalid type: null, expected struct NLPConfig", 0),
            0u);
}

TEST(LlmSettings, ApiKeyOfTheWrongKindIsNeverEchoed) {
  // The errors name the kind of value but leave out the value itself, because a key typed without
  // quotes would otherwise end up in messages. Other fields do include it, as the last check of
  // this test shows.
  const std::pair<json, const char*> wrong[] = {
      {json(4242424242ull), "invalid type: integer, expected a string"},
      {json(-4242424242ll), "invalid type: integer, expected a string"},
      {json(4242.4242), "invalid type: floating point, expected a string"},
      {json(true), "invalid type: boolean, expected a string"},
  };
  for (const char* type : {"openai", "anthropic"}) {
    for (const auto& [key, error] : wrong) {
      json provider = {{"type", type}, {"api_key", key}, {"model", "m"}};
      auto direct = deserialize_llm_provider(provider);
      ASSERT_FALSE(direct.ok()) << type << " " << key;
      EXPECT_EQ(direct.error(), error) << type;
      json config = base();
      config["provider"] = provider;
      auto value = deserialize_nlp_config(config);
      ASSERT_FALSE(value.ok());
      EXPECT_EQ(value.error(), error) << type;
      // The same provider is tried by three routes: alone, inside a config value and as text. The
      // search for "4242" covers the whole message, since these digits occur in each of the
      // numeric samples.
      auto text = parse_nlp_config_text(config.dump());
      ASSERT_FALSE(text.ok());
      EXPECT_TRUE(text.error().starts_with(error)) << text.error();
      EXPECT_EQ(text.error().find("4242"), std::string::npos) << text.error();
    }
  }
  // The endpoint and the model are not secrets and keep their usual texts.
  EXPECT_EQ(deserialize_llm_provider(json{{"type", "ollama"}, {"endpoint", 7}, {"model", "m"}}).error(),
            "invalid type: integer `7`, expected a string");
}

TEST(LlmSettings, NonFiniteTemperatureIsWrittenAsNull) {
  NLPConfig c = default_nlp_config();
  // The readers refuse a temperature that would become infinite, but the struct can hold one. JSON
  // has no infinity, so null is written, and a later read gives an unset temperature.
  c.provider = OpenAiProvider{"k", "m", std::numeric_limits<float>::infinity()};
  EXPECT_NE(write_nlp_config_text(c).find("\"temperature\": null"), std::string::npos);
  EXPECT_TRUE(serialize_nlp_config(c).at("provider").at("temperature").is_null());
}

TEST(NlpError, Display) {
  EXPECT_EQ(NlpError::detection_failed("x").display(), "NLP detection failed: x");
  EXPECT_EQ(NlpError::provider_not_configured().display(), "Provider not configured");
  // The detail follows a fixed prefix and a colon; the error for a provider that is not configured
  // carries no detail.
  EXPECT_EQ(NlpError::request_failed("Ollama returned status: 500").display(),
            "HTTP request failed: Ollama returned status: 500");
  EXPECT_EQ(NlpError::json_parsing_failed("y").display(), "JSON parsing failed: y");
}

}  // namespace
}  // namespace tarnwell::models
