// The shortcuts of value detection change no result: rows whose type rules
// drop every match are not searched, rows that share an expression share
// one search, and card numbers are compared digit by digit in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../bench/detection_corpus.hpp"
#include "scan_helpers.hpp"
#include "scanner/builtin_scanner.hpp"

namespace tarnwell::scanner {
namespace {

using models::PiiKind;
using models::PiiType;
using testing::def;
using testing::texts_of;

void expect_same_everywhere(const RegexScanner& s, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    auto plain = texts_of(scan_value(s, v, Narrowing::None));
    for (Narrowing n : {Narrowing::Screened, Narrowing::PatternSet, Narrowing::Vectorscan})
      ASSERT_EQ(texts_of(scan_value(s, v, n)), plain) << v << " narrowing " << static_cast<int>(n);
  }
}

TEST(SearchLevers, RowsThatNeverReportAreNotSearched) {
  auto s = compile_patterns({def("Full Name Pattern", PiiKind::Name, R"(\b[A-Z][a-z]+\s+[A-Z][a-z]+\b)"),
                             def("License Plate (US Standard)", PiiKind::DeviceId, R"(\b[A-Z0-9]{5,7}\b)"),
                             def("EHIC (Europe)", PiiKind::HealthInsuranceId, R"(\b\d{20}\b)"),
                             def("TOTP Secret", PiiKind::SecretKey, R"(\b[A-Z2-7]{16}\b)"),
                             def("Device", PiiKind::DeviceId, R"(\b[A-Z0-9]{5,7}\b)"),
                             def("Person", PiiType::custom("Person"), R"(\b[A-Z][a-z]+\s+[A-Z][a-z]+\b)")});
  const auto& searches = s.searches();
  ASSERT_EQ(searches.size(), 6u);
  std::vector<bool> searched;
  for (const auto& x : searches) searched.push_back(x.searched);
  EXPECT_EQ(searched, (std::vector<bool>{false, false, false, false, true, true}));
  EXPECT_EQ(texts_of(scan_value(s, "John Smith ABC123")),
            (std::vector<std::string>{"Device=ABC123", "Person=John Smith"}));
  expect_same_everywhere(s, {"John Smith ABC123", "JBSWY3DPEHPK3PXP", "12345678901234567890", "plain"});
}

TEST(SearchLevers, RowsWithOneExpressionShareASearch) {
  auto s = compile_patterns({def("Mail", PiiKind::Email, R"(\b\w+(?:@\w+)?\b)"),
                             def("Word", PiiType::custom("Word"), R"(\b\w+(?:@\w+)?\b)"),
                             def("Other", PiiType::custom("Other"), R"(\d+)"),
                             def("Word again", PiiKind::Passport, R"(\b\w+(?:@\w+)?\b)")});
  const auto& searches = s.searches();
  EXPECT_EQ(searches[0].same_as, 0u);
  EXPECT_TRUE(searches[0].has_later_twin);
  EXPECT_EQ(searches[1].same_as, 0u);
  EXPECT_EQ(searches[2].same_as, 2u);
  EXPECT_EQ(searches[3].same_as, 0u);
  // One compiled form serves all three.
  EXPECT_EQ(&s.patterns()[0].regex.pattern(), &s.patterns()[3].regex.pattern());
  // Without "@" the e-mail row is not searched; its twins still are.
  EXPECT_EQ(texts_of(scan_value(s, "abc 42")), (std::vector<std::string>{"Word=abc", "Other=42"}));
  expect_same_everywhere(s, {"abc 42", "ann@example 7", "@", "x y z"});
}

TEST(SearchLevers, CardPiecesComparedDigitByDigit) {
  auto s = compile_patterns({def("Card", PiiKind::CreditCard, R"(\b(?:\d{4}[-\s]?){3}\d{4}\b)"),
                             def("Sort", PiiKind::SortCode, R"(\b\d{2}-\d{2}-\d{2}\b)"),
                             def("Zip", PiiKind::PostalCode, R"(\b\d{3}-\d{2}\b)")});
  EXPECT_EQ(texts_of(scan_value(s, "4111-1111-1111-1111 sort 11-11-11")),
            (std::vector<std::string>{"Card=4111-1111-1111-1111"}));
  EXPECT_EQ(texts_of(scan_value(s, "4111-1111-1111-1111 sort 12-34-56")),
            (std::vector<std::string>{"Card=4111-1111-1111-1111", "Sort=12-34-56"}));
  // The digits run across the card's separators: 1-1111 in 4111-1111.
  EXPECT_EQ(texts_of(scan_value(s, "zip 111-11 card 4111 1111 1111 1111")),
            (std::vector<std::string>{"Card=4111 1111 1111 1111"}));
  EXPECT_EQ(texts_of(scan_value(s, "zip 411-12 card 4111 1111 1111 1111")),
            (std::vector<std::string>{"Card=4111 1111 1111 1111", "Zip=411-12"}));
}

// The built-in table over both benchmark corpora and values in other
// scripts: the same findings with every shortcut and without any.
TEST(SearchLevers, BuiltinTableGivesTheSameFindings) {
  auto s = builtin_scanner();
  auto cells = bench::mixed_cells_corpus(4000, 5);
  for (auto& c : bench::detection_corpus(2000, 9)) cells.push_back(std::move(c));
  for (const char* v : {"هاتف ٠٥٠١٢٣٤٥٦٧", "۰۹۱۲۳۴۵۶۷۸۹", "card ٤١١١ ١١١١ ١١١١ ١١١١", "PIN ١١٠٠٠١ Delhi",
                        "ｔｅｌ ０９０-１２３４-５６７８", "١٢٣-٤٥-٦٧٨٩ ssn", "\xff ١٢٣٤٥ \xc3"})
    cells.emplace_back(v);
  expect_same_everywhere(s, cells);
}

}  // namespace
}  // namespace tarnwell::scanner
