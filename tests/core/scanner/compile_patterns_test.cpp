#include <gtest/gtest.h>

#include "scanner/prefilter.hpp"
#include "scanner/regex_scanner.hpp"

namespace tarnwell::scanner {
namespace {

using models::PiiKind;
using models::PiiType;

PatternDefinition def(std::string name, std::string regex, PiiType type, bool enabled = true) {
  PatternDefinition d;
  d.name = std::move(name);
  d.regex = std::move(regex);
  d.pii_type = std::move(type);
  d.enabled = enabled;
  return d;
}

std::vector<std::string> names(const RegexScanner& s) {
  std::vector<std::string> out;
  for (const auto& p : s.patterns()) out.push_back(p.name);
  return out;
}

TEST(CompilePatterns, DropsDisabledAndUncompilableKeepsOrderAndDuplicates) {
  std::vector<PatternDefinition> defs;
  defs.push_back(def("A", R"(\d{3})", PiiKind::Ssn));
  defs.push_back(def("LookAhead", R"(\d{3}(?!555))", PiiKind::Phone));
  defs.push_back(def("BackRef", R"((\d)\1)", PiiKind::Phone));
  defs.push_back(def("Off", "x", PiiKind::Email, false));
  defs.push_back(def("A", "y", PiiKind::Email));
  defs.push_back(def("Bad", "[z-a]", PiiKind::Email));
  defs.push_back(def("Custom", "zz", PiiType::custom("Loyalty Number")));
  auto s = compile_patterns(std::move(defs));
  EXPECT_EQ(names(s), (std::vector<std::string>{"A", "A", "Custom"}));
  EXPECT_EQ(s.patterns()[2].pii_type, PiiType::custom("Loyalty Number"));
  ASSERT_NE(s.prefilter(), nullptr);
  EXPECT_EQ(s.prefilter()->size(), 3u);
}

TEST(CompilePatterns, EmptyListGivesEmptyScanner) {
  auto s = compile_patterns({});
  EXPECT_TRUE(s.patterns().empty());
  EXPECT_TRUE(RegexScanner().patterns().empty());
}

TEST(CompilePatterns, PrefilterBytesFollowTheType) {
  EXPECT_EQ(prefilter_bytes_for(PiiKind::Email), "@");
  EXPECT_EQ(prefilter_bytes_for(PiiKind::IpAddress), ".:");
  EXPECT_EQ(prefilter_bytes_for(PiiKind::MacAddress), ":-");
  EXPECT_EQ(prefilter_bytes_for(PiiKind::Phone), "");
  EXPECT_EQ(prefilter_bytes_for(PiiType::custom("x")), "");
}

TEST(CompilePatterns, CopiesShareOneState) {
  std::vector<PatternDefinition> defs;
  defs.push_back(def("A", "a", PiiKind::Email));
  auto s = compile_patterns(std::move(defs));
  RegexScanner copy = s;
  EXPECT_EQ(&copy.patterns(), &s.patterns());
}

TEST(Prefilter, NarrowsAndReportsUnmodelledAlways) {
  Prefilter pf({Regex::compile("abc")->prefilter_expression(), "",
                Regex::compile(R"(\d{4})")->prefilter_expression(),
                Regex::compile("(?i)straße")->prefilter_expression()});
  EXPECT_EQ(pf.size(), 4u);
  EXPECT_EQ(pf.modelled(), 3u);
  std::vector<std::uint64_t> bits;
  pf.candidates("xx abc", bits);
  EXPECT_EQ(bits[0], 0b0011u);
  pf.candidates("year 2024", bits);
  EXPECT_EQ(bits[0], 0b0110u);
  pf.candidates("STRASSE", bits);
  EXPECT_EQ(bits[0], 0b0010u);
  pf.candidates("year ٢٠٢٤", bits);  // not ASCII: every entry
  EXPECT_EQ(bits[0], 0b1111u);
  pf.candidates("\xff abc", bits);
  EXPECT_EQ(bits[0], 0b1111u);
}

}  // namespace
}  // namespace tarnwell::scanner
