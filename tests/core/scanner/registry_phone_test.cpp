// The registry's mobile phone rows against libphonenumber's example mobile number of their
// countries, written internationally and as people print them: the trunk prefix or "(0)"
// after the country code, the first group in parentheses, mixed separators. The library
// only wrote the fixture; nothing of it runs here or in the server.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "scanner/regex.hpp"
#include "scanner/seed_registry.hpp"
#include "table_fixtures.hpp"

namespace tarnwell::scanner {
namespace {

using testing::read_fixture;

// Rows whose oracle example they do not take, and why.
struct Unfound {
  std::string_view row;
  std::string_view why;
};
const Unfound kUnfound[] = {
    {"Mobile Phone Number (BJ)",
     "mobile numbers took a leading 01 in 2024; the library's example has the eight digits before it"},
    {"Mobile Phone Number (CL)",
     "the library's example for a Chilean mobile is a Santiago number of area code 2"},
};
// Forms the row does not take although it takes the number.
const std::set<std::pair<std::string_view, std::string_view>> kUnfoundForms{
    // National mobile form: area code and 15 in place of the 9 before the area code.
    {"Mobile Phone Number (AR)", "trunk"},
};

TEST(RegistryPhoneRows, FindTheOracleMobileNumberInEveryPrintedForm) {
  std::map<std::string, Regex> compiled;
  for (const SeedPatternRow& row : seed_pattern_rows()) {
    if (row.entity_name != "Mobile Phone Number") continue;
    auto regex = Regex::compile(row.regex);
    ASSERT_TRUE(regex.ok()) << row.name;
    compiled.emplace(row.name, std::move(*regex));
  }
  const auto examples = read_fixture("seed_mobile_examples.tsv");
  ASSERT_GT(examples.size(), 400u);
  for (const auto& fields : examples) {
    ASSERT_EQ(fields.size(), 3u);
    bool skip = kUnfoundForms.count({fields[0], fields[1]}) > 0;
    for (const Unfound& u : kUnfound) skip = skip || u.row == fields[0];
    if (skip) continue;
    auto it = compiled.find(fields[0]);
    ASSERT_NE(it, compiled.end()) << fields[0];
    const std::string& text = fields[2];
    auto span = it->second.find(text);
    EXPECT_TRUE(span && span->in(text) == text) << fields[0] << " " << fields[1] << " \"" << text << "\" -> "
                                                << (span ? std::string(span->in(text)) : "nothing");
  }
}

}  // namespace
}  // namespace tarnwell::scanner
