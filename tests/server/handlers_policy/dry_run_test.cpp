// The dry run of one pattern on a sample: matching, the validator keys, the
// keyword test, the confidence table, and hostile expressions.
#include <string>

#include "core/scanner/checksum_fixtures.hpp"
#include "server/handlers_policy/policy_fixture.hpp"

namespace tarnwell::server::testing {
namespace {
using nlohmann::json;
using namespace tarnwell::scanner::fixtures;

class PatternDryRunTest : public PolicyTest {
 protected:
  json test(const std::string& regex, const std::string& input, std::optional<std::string> validator = {},
            std::optional<json> keywords = {}, std::optional<std::string> floor = {}) {
    json p = {{"entity_name", "E"}, {"regex_pattern", regex}, {"pii_type", "T"}};
    if (validator) p["validator"] = *validator;
    if (keywords) p["context_keywords"] = *keywords;
    if (floor) p["confidence_floor"] = *floor;
    return ok("test_pattern", {{"pattern", p}, {"input", input}});
  }
  static json result(bool match, bool valid, bool context, const std::string& level) {
    return {{"context_pass", context},
            {"final_confidence", level},
            {"regex_match", match},
            {"validator_pass", valid}};
  }
};

TEST_F(PatternDryRunTest, ConfidenceFollowsValidatorAndKeywords) {
  const std::string good(k_luhn_valid[0]), bad(k_luhn_invalid[0]);
  struct Case {
    std::string sample;
    std::optional<json> keywords;
    std::optional<std::string> floor;
    json expected;
  };
  const Case cases[] = {
      {good, std::nullopt, std::nullopt, result(true, true, true, "Deterministic")},
      {"card " + good, json{"CARD"}, std::nullopt, result(true, true, true, "Deterministic")},
      {good, json{"card"}, std::nullopt, result(true, true, false, "High")},
      {good, json{"card"}, "Floor", result(true, true, false, "Floor")},
      {good, json::array(), std::nullopt, result(true, true, false, "High")},
      {bad, std::nullopt, std::nullopt, result(true, false, true, "Medium")},
      {bad, std::nullopt, "", result(true, false, true, "")},
      {"card " + bad, json{"x", "card"}, "Floor", result(true, false, true, "Floor")},
      {bad, json{"card"}, "Floor", result(true, false, false, "Low")},
      {bad, json::array(), std::nullopt, result(true, false, false, "Low")},
      {bad, json{""}, std::nullopt, result(true, false, true, "Medium")},  // an empty keyword always hits
      {"no digits", std::nullopt, std::nullopt, result(false, false, false, "Low")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test("\\d+", c.sample, "luhn", c.keywords, c.floor), c.expected) << c.sample;
  // Keywords are lowered in the ASCII range only.
  EXPECT_EQ(test("\\d+", "ÉCOLE " + bad, "luhn", json{"école"})["context_pass"], false);
  EXPECT_EQ(test("\\d+", "École " + bad, "luhn", json{"École"})["context_pass"], true);
}

TEST_F(PatternDryRunTest, EveryValidatorKeyReachesItsValidator) {
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"aadhaar", std::string(k_verhoeff_valid[0]), std::string(k_verhoeff_invalid[0])},
      {"verhoeff", std::string(k_verhoeff_valid[1]), std::string(k_verhoeff_invalid[1])},
      {"luhn", std::string(k_luhn_valid[1]), std::string(k_luhn_invalid[1])},
      {"gstin", std::string(k_gstin_valid[0]), std::string(k_gstin_invalid[0])},
      {"pan", "ABCPE1234F", "ABCXE1234F"},
      {"tan", "mumb-12345-a", "MUMB00000A"},
      {"cin", "L72200MH2001PLC123456", "L72200MH1899PLC123456"},
      {"upi", "ravi.k@ybl", "ravi.k@gmail"},
      {"ifsc", "SBIN0001234", "SBIN1001234"},
      {"pincode", "110001", "011001"},
      {"voter_id", "ABC1234567", "ABC0000000"},
      {"vehicle_reg", "MH12AB1234", "MH00AB1234"},
      {"passport_in", "J1234567", "J0000000"},
      {"dl", "MH1220110012345", "MH0020110012345"},
  };
  for (const auto& [key, pass, fail] : cases) {
    EXPECT_EQ(test(".+", pass, key)["validator_pass"], true) << key << " " << pass;
    EXPECT_EQ(test(".+", fail, key)["validator_pass"], false) << key << " " << fail;
  }
  // Keys are compared exactly: anything else selects no validator.
  const std::string bad(k_luhn_invalid[0]);
  for (const char* other : {"Luhn", "none", "", "luhn "})
    EXPECT_EQ(test(".+", bad, other)["validator_pass"], true);
  EXPECT_EQ(test(".+", bad)["validator_pass"], true);
}

TEST_F(PatternDryRunTest, MatchingUsesTheSystemsEngine) {
  // An empty expression matches the empty text, which the validator then sees.
  EXPECT_EQ(test("", "abc"), result(true, true, true, "Deterministic"));
  EXPECT_EQ(test("", "abc", "luhn")["validator_pass"], false);
  EXPECT_EQ(test("^\\w+$", "Zürich")["regex_match"], true);
  EXPECT_EQ(test("\\d{3}", "١٢٣")["regex_match"], true);
  ok("test_pattern", {{"pattern", {{"entity_name", "E"}, {"regex_pattern", "x"}, {"pii_type", "T"}}}});
  EXPECT_EQ(
      ok("test_pattern", {{"pattern", {{"entity_name", "E"}, {"regex_pattern", ""}, {"pii_type", "T"}}}}),
      result(true, true, true, "Deterministic"));  // a missing input is the empty text
  // Expressions that backtracking engines take exponential time over finish.
  const std::string long_a(100000, 'a');
  EXPECT_EQ(test("(a+)+$", long_a + "!")["regex_match"], false);
  EXPECT_EQ(test("(a|aa)*c", long_a)["regex_match"], false);
}

// Decimal digits of other scripts are word characters for \b and \B here as in scans.
TEST_F(PatternDryRunTest, OtherScriptDigitsMeetWordBoundariesAsInScans) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"\\b\\d", "x ٣٤٥ y", true},
      {"\\b\\d{3}\\b", "code ١٢٣ end", true},
      {"\\b\\d{3}\\b", "code ١٢٣٤ end", false},  // no boundary inside the run
      {"\\b\\d{3}\\b", "code १२3 end", true},    // Devanagari beside ASCII
      {"[a-z]\\B\\d", "x١", true},
  };
  for (const auto& [regex, sample, match] : cases)
    EXPECT_EQ(test(regex, sample)["regex_match"], match) << regex << " on " << sample;
  // The validator reads the sample's own characters, as in scans.
  EXPECT_EQ(test("\\b\\d{4} \\d{4} \\d{4} \\d{4}\\b", "٤١١١ ١١١١ ١١١١ ١١١١", "luhn")["validator_pass"],
            false);
}

TEST_F(PatternDryRunTest, BadPayloadsAndExpressionsAreRefused) {
  auto p = [](json regex) { return json{{"entity_name", "E"}, {"regex_pattern", regex}, {"pii_type", "T"}}; };
  const std::pair<json, std::string> cases[] = {
      {json::object(), "pattern required"},
      {{{"input", "x"}}, "pattern required"},
      {{{"pattern", nullptr}},
       "invalid pattern test payload: invalid type: null, expected struct PatternTestInput"},
      {{{"pattern", json{"E", "x", "T"}}}, "invalid pattern test payload: invalid length 3"},
      {{{"pattern", json{"E", "x", "T", nullptr, nullptr, nullptr}}}, ""},
      {{{"pattern", p(5)}}, "invalid pattern test payload: invalid type: integer `5`, expected a string"},
      {{{"pattern", {{"entity_name", " "}, {"regex_pattern", "x"}, {"pii_type", "T"}}}},
       "pattern entity_name and pii_type are required"},
      {{{"pattern", {{"entity_name", "E"}, {"regex_pattern", "x"}, {"pii_type", "\t"}}}},
       "pattern entity_name and pii_type are required"},
      {{{"pattern", p("(?=a)")}}, "Invalid regex pattern: "},
      {{{"pattern", p("(a)\\1")}}, "Invalid regex pattern: "},
      {{{"pattern", p("(")}}, "Invalid regex pattern: "},
  };
  for (const auto& [args, expected] : cases) {
    auto r = run("test_pattern", args);
    if (expected.empty()) {
      EXPECT_TRUE(r.ok()) << args.dump() << ": " << (r.ok() ? "" : r.error());
      continue;
    }
    ASSERT_FALSE(r.ok()) << args.dump();
    EXPECT_TRUE(r.error().starts_with(expected)) << args.dump() << ": " << r.error();
    if (expected == "Invalid regex pattern: ") {
      EXPECT_GT(r.error().size(), expected.size());
    }
  }
}

}  // namespace
}  // namespace tarnwell::server::testing
