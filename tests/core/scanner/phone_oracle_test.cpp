// The phone rows against an independent oracle: libphonenumber's example number of every
// number type for every country with a row, written internationally and nationally. The
// library only wrote the fixture; nothing of it runs here or in the server.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "scanner/pattern.hpp"
#include "scanner/regex.hpp"
#include "table_fixtures.hpp"

namespace tarnwell::scanner {
namespace {

using testing::read_fixture;

// Examples no row finds whole, and why: region, number type, "international" or "national".
struct Unfound {
  std::string_view region;
  std::string_view type;
  std::string_view format;
  std::string_view why;
};
constexpr std::string_view kIndia =
    "the fixed \"Phone (India)\" expression takes mobile numbers of 6 to 9, grouped 3-3-4 or not at all";
constexpr std::string_view kLooseGroups =
    "no trunk prefix or a last group of as few as three digits: a form that loose also takes the head of "
    "longer numbers";
const Unfound kUnfound[] = {
    {"US", "fixed_line", "international", "the fixed US/Canada expression excludes the 555 exchange"},
    {"US", "mobile", "international", "the fixed US/Canada expression excludes the 555 exchange"},
    {"CA", "uan", "international", "seven digits without an area code"},
    {"CA", "uan", "national", "seven digits without an area code, the form of any local number"},
    {"DE", "pager", "national", "eight bare digits without a trunk prefix"},
    {"NL", "uan", "national", "five digits, the form of any short number"},
    {"IR", "uan", "national", "five digits, the form of any short number"},
    {"AE", "toll_free", "national", kLooseGroups},
    {"AE", "uan", "national", kLooseGroups},
    {"NZ", "uan", "national", kLooseGroups},
    {"IN", "fixed_line", "international", kIndia},
    {"IN", "fixed_line", "national", kIndia},
    {"IN", "mobile", "international", kIndia},
    {"IN", "mobile", "national", kIndia},
    {"IN", "toll_free", "international", kIndia},
    {"IN", "toll_free", "national", kIndia},
    {"IN", "premium_rate", "international", kIndia},
    {"IN", "premium_rate", "national", kIndia},
    {"IN", "shared_cost", "international", kIndia},
    {"IN", "shared_cost", "national", kIndia},
    {"IN", "uan", "international", kIndia},
    {"IN", "uan", "national", kIndia},
};

// The rows that speak for a country; North American numbers have three.
std::vector<std::string> rows_for(const std::string& row) {
  if (row == "Phone (US/Canada)") return {row, "Phone (US - Dots)", "Phone (US - Parentheses)"};
  return {row};
}

TEST(PhoneRows, FindEveryOracleExampleWhole) {
  std::map<std::string, Regex> compiled;
  for (const PatternDefinition& def : builtin_pattern_definitions()) {
    if (def.pii_type.kind != models::PiiKind::Phone) continue;
    auto regex = Regex::compile(def.regex);
    ASSERT_TRUE(regex.ok()) << def.name;
    compiled.emplace(def.name, std::move(*regex));
  }
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> unfound;
  for (const Unfound& u : kUnfound) unfound.emplace(u.region, u.type, u.format);

  const auto examples = read_fixture("phone_examples.tsv");
  ASSERT_GT(examples.size(), 300u);
  std::size_t found = 0;
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> still_unfound;
  for (const auto& fields : examples) {
    ASSERT_EQ(fields.size(), 5u);
    const std::string& region = fields[1];
    const std::string& type = fields[2];
    for (auto [format, text] : {std::pair<std::string_view, const std::string&>("international", fields[3]),
                                std::pair<std::string_view, const std::string&>("national", fields[4])}) {
      std::string got;
      bool whole = false;
      for (const std::string& name : rows_for(fields[0])) {
        auto it = compiled.find(name);
        ASSERT_NE(it, compiled.end()) << name;
        auto span = it->second.find(text);
        if (!span) continue;
        if (span->in(text) == text) whole = true;
        got += " [" + name + ": " + std::string(span->in(text)) + "]";
      }
      const auto key = std::make_tuple(std::string_view(region), std::string_view(type), format);
      if (unfound.count(key)) {
        // A listed example must stay unfound, or the list no longer tells the truth.
        EXPECT_FALSE(whole) << region << " " << type << " " << format << " \"" << text << "\" is found now";
        if (!whole) still_unfound.insert(key);
        continue;
      }
      EXPECT_TRUE(whole) << fields[0] << " " << region << " " << type << " " << format << " \"" << text
                         << "\" ->" << got;
      if (whole) ++found;
    }
  }
  EXPECT_EQ(still_unfound.size(), unfound.size()) << "a listed example is missing from the fixture";
  EXPECT_EQ(found + still_unfound.size(), 2 * examples.size());
}

}  // namespace
}  // namespace tarnwell::scanner
