// Match conditions: what they claim, and that no claim is ever false.
#include "scanner/narrowing.hpp"

#include <gtest/gtest.h>

#include "../../../bench/detection_corpus.hpp"
#include "scanner/builtin_scanner.hpp"

namespace tarnwell::scanner {
namespace {

std::string bytes_of(const std::bitset<128>& b) {
  std::string out;
  for (unsigned c = 0; c < 128; ++c)
    if (b[c]) out += static_cast<char>(c);
  return out;
}

TEST(MatchConditions, ReadFromTheExpression) {
  struct Case {
    const char* pattern;
    bool fold;
    std::size_t min_length, min_digits;
    const char* bytes;
    const char* letters;
  };
  const Case cases[] = {
      {R"(\b\d{3}-\d{2}-\d{4}\b)", false, 11, 9, "-", ""},
      {R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,63})", false, 6, 0, ".@", ""},
      {R"(AKIA[0-9A-Z]{16})", false, 20, 0, "AIK", ""},
      {R"(AKIA[0-9A-Z]{16})", true, 20, 0, "", "aik"},
      {R"((?i)ghp_x|(?-i:GHO_y))", false, 5, 0, "_", ""},
      {R"((?i:ab)C)", false, 3, 0, "C", "ab"},
      {R"(x(?i)y|Z)", false, 1, 0, "", ""},  // the flag reaches the second branch too
      {R"([^\D5]\d{2}|5[^\D5]\d)", false, 3, 3, "", ""},
      {R"(\d{2,}|[0-9]+x?)", false, 1, 1, "", ""},
      {R"((?:\d{4}[ -]?){3}\d{4})", false, 16, 16, "", ""},
      {R"(a*b?c{0,3}(?:d|)\b$)", false, 0, 0, "", ""},
      {R"(a{,2}\{)", false, 6, 1, ",2a{}", ""},  // braces that open no count are literals
      {R"([]x][a-])", false, 2, 0, "", ""},
      {R"(\x41\x{42}\.\n)", false, 4, 0, "\n.AB", ""},
      {R"(\p{L}\pN[[:alpha:]]\w\s.)", false, 6, 0, "", ""},
      {R"([^\p{L}])", false, 1, 0, "", ""},
      {R"(é[é-ü])", false, 2, 0, "", ""},
      {R"((?P<n>7)(?<m>8))", false, 2, 2, "78", ""},
  };
  for (const auto& c : cases) {
    auto got = match_conditions(c.pattern, c.fold);
    EXPECT_EQ(got.min_length, c.min_length) << c.pattern;
    EXPECT_EQ(got.min_digits, c.min_digits) << c.pattern;
    EXPECT_EQ(bytes_of(got.bytes), c.bytes) << c.pattern;
    EXPECT_EQ(bytes_of(got.letters), c.letters) << c.pattern;
  }
}

TEST(MatchConditions, DigitRunsAndLetterCounts) {
  struct Case {
    const char* pattern;
    std::size_t digit_run, upper, lower, alpha;
  };
  const Case cases[] = {
      {R"((?:\d{4}[ -]?){3}\d{4})", 4, 0, 0, 0},  // the separator may be there
      {R"(\d{3}\d?\d{2})", 5, 0, 0, 0},
      {R"([A-Z]{2}\d{6}[A-D])", 6, 3, 0, 3},
      {R"(\d{2}(?:\d|x)\d{2})", 2, 0, 0, 0},
      {R"((?:\d\d){3})", 6, 0, 0, 0},
      {R"((?:\dx\d){2})", 2, 0, 2, 2},  // the copies meet digit to digit
      {R"((?i)[A-Z][a-z]+)", 0, 0, 0, 2},
      {R"(\b[A-Z][a-z]+\s+[A-Z][a-z]+\b)", 0, 2, 2, 4},
      {R"(\d+|ab)", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto got = match_conditions(c.pattern);
    EXPECT_EQ(got.digit_run, c.digit_run) << c.pattern;
    EXPECT_EQ(got.min_upper, c.upper) << c.pattern;
    EXPECT_EQ(got.min_lower, c.lower) << c.pattern;
    EXPECT_EQ(got.min_alpha, c.alpha) << c.pattern;
  }
  EXPECT_FALSE(may_match(match_conditions(R"(\d{6})"), summarize_value("12345 67890")));
  EXPECT_TRUE(may_match(match_conditions(R"(\d{6})"), summarize_value("1 123456")));
}

// Counts and runs per character class, and the branches of an alternation
// each with claims of their own: a value is passed over only when it lacks
// what every branch needs.
TEST(MatchConditions, ClassRunsAndBranchesScreenValues) {
  struct Case {
    const char* pattern;
    const char* value;
    bool may;
  };
  const Case cases[] = {
      {R"(\b[A-HJ-NPR-Z0-9]{17}\b)", "1HGCM82633A004352", true},
      {R"(\b[A-HJ-NPR-Z0-9]{17}\b)", "1HGCM826 33A004352", false},  // no run of 17
      {R"(\b[A-HJ-NPR-Z0-9]{17}\b)", "1hgcm82633a004352", false},   // small letters are no capitals
      {R"(\b[A-Z0-9]{1,4}[-\s]?[A-Z0-9]{2,5}\b)", "order shipped", false},
      {R"(\b[A-Z0-9]{1,4}[-\s]?[A-Z0-9]{2,5}\b)", "ab 7X1", true},
      {R"([0-9a-f]{32})", "a3f9c0d1e2b4a5f6c7d8e9f0a1b2c3d4", true},
      {R"([0-9a-f]{32})", "a3f9c0d1e2b4a5f6-c7d8e9f0a1b2c3d4", false},
      {R"(\+?\d[\d ().-]{8,}\d)", "call (415) 555-0100", true},
      {R"(\+?\d[\d ().-]{8,}\d)", "ab 12:34:56 x", false},  // ':' breaks the run
      {R"(\+39\d{6}|\b3\d{8})", "+39123456", true},
      {R"(\+39\d{6}|\b3\d{8})", "id 312345678", true},
      {R"(\+39\d{6}|\b3\d{8})", "+3 12345", false},
      {R"(\+\d{6}|[a-z]{6})", "+ab 123", false},  // each branch lacks something
      {R"(\+\d{6}|[a-z]{6})", "x+123456", true},
      {R"((?:ab|cd)+x)", "cdx", true},  // copies may take either branch
      {R"((?:ab|cd)+x)", "abcd", false},
      {R"((?:\+44|0)7\d{9})", "07123456789", true},
      {R"((?:\+44|0)7\d{9})", "+447123456789", true},
      {R"((?:\+44|0)7\d{9})", "7123456789 44", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(may_match(match_conditions(c.pattern), summarize_value(c.value)), c.may)
        << c.pattern << " on " << c.value;
}

// Digits between two asserted word boundaries are a whole digit token of the
// value, of a length the expression allows.
TEST(MatchConditions, DigitTokens) {
  struct Case {
    const char* pattern;
    const char* value;
    bool may;
  };
  const Case cases[] = {
      {R"(\b\d{5}\b)", "12345", true},
      {R"(\b\d{5}\b)", "x-12345.", true},
      {R"(\b\d{5}\b)", "123456", false},
      {R"(\b\d{5}\b)", "a12345", false},  // a letter is a word character
      {R"(\b\d{5}\b)", "12345_", false},
      {R"(\b\d{5}\b)", "é12345", true},  // outside ASCII nothing is screened this way
      {R"(\b(?:0[1-9]|[1-9]\d)\d{3}\b)", "ORD-123456", false},
      {R"(\b(?:0[1-9]|[1-9]\d)\d{3}\b)", "ORD-12345", true},
      {R"(\b\d{3,5}\b)", "12 123456", false},
      {R"(\b\d{3,5}\b)", "12 1234", true},
      {R"(\b(?:\d{2})?\d{3}\b)", "1234", true},
      {R"(\b\d+\b)", "a1 b2", false},
      {R"(\b\d+\b)", "a 1", true},
      {R"(\b\d{70,}\b)", "123456789012345678901234567890123456789012345678901234567890123456789012", true},
      {R"(\d{5})", "a12345", true},         // no boundaries asserted: no token claim
      {R"(\b\d{5}$)", "x 123456", true},    // an end anchor is no word boundary
      {R"(\b-?\d{5}\b)", "a-12345", true},  // a match need not be digits only
      {R"((?:\b\d{4}|x)\b)", "a12345 x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(may_match(match_conditions(c.pattern), summarize_value(c.value)), c.may)
        << c.pattern << " on " << c.value;
}

TEST(MatchConditions, ClaimNothingWhereFoldsReachAscii) {
  // U+212A KELVIN SIGN folds to k, U+017F LONG S to s.
  for (const char* p : {"(?i)\u212A", "(?i)[\u212A]", "(?i)[\u017F-\u0180]", "(?i)[\\x{212A}]"}) {
    auto c = match_conditions(p);
    EXPECT_TRUE(c.bytes.none() && c.letters.none() && c.min_digits == 0) << p;
  }
}

TEST(MatchConditions, UnreadableExpressionsClaimNothing) {
  for (const char* p : {R"(\1x)", R"(\Qab\E)", R"(\C\C)", "(abc", "[abc", R"(a\)", "(?=x)y", "(?P=n)"})
    EXPECT_FALSE(match_conditions(p).any()) << p;
}

TEST(MatchConditions, NonAsciiCharactersStandForWhatTheyCouldMatch) {
  MatchConditions c = match_conditions(R"(\d{9})");
  EXPECT_FALSE(may_match(c, summarize_value("12345678")));
  EXPECT_TRUE(may_match(c, summarize_value("123456789")));
  EXPECT_TRUE(may_match(c, summarize_value("١٢٣٤٥٦٧٨٩")));       // Arabic-Indic digits are \d
  EXPECT_TRUE(may_match(c, summarize_value("1234５６７８９")));  // so are full-width ones
  // A character outside ASCII is no exact ASCII byte, but may be a letter
  // that folds onto one.
  EXPECT_FALSE(may_match(match_conditions("a@b"), summarize_value("aéb")));
  EXPECT_TRUE(may_match(match_conditions("(?i)key"), summarize_value("\u212Aey")));
  EXPECT_TRUE(may_match(match_conditions("(?i)pass"), summarize_value("pa\u017F\u017F")));
  EXPECT_FALSE(may_match(match_conditions("(?i)pass"), summarize_value("pé")));
  // Only a decimal digit can stand for \d; other characters can stand for
  // digits only where a class names them, or a negated class takes them in.
  EXPECT_FALSE(may_match(match_conditions(R"(\d{5})"), summarize_value("東京都千代田区丸の内")));
  EXPECT_FALSE(may_match(match_conditions(R"(\d{3})"), summarize_value("1é2é3")));
  EXPECT_TRUE(may_match(match_conditions("[0-9é]{3}"), summarize_value("ééé")));
  EXPECT_TRUE(may_match(match_conditions(R"([0-9\x{E9}]{3})"), summarize_value("ééé")));
  EXPECT_TRUE(may_match(match_conditions(R"([^\x00-/:-\x7F]{3})"), summarize_value("ééé")));
  EXPECT_TRUE(may_match(match_conditions(R"([^\D]{3})"), summarize_value("١٢٣")));
  EXPECT_FALSE(may_match(match_conditions(R"(\d{5})"), summarize_value("東京 1")));
  EXPECT_TRUE(may_match(match_conditions(R"(\d{5})"), summarize_value("東京 12345")));
  // Malformed text is counted by bytes.
  EXPECT_TRUE(may_match(match_conditions(R"(\d{3})"), summarize_value("\xA0\xA0\xA0")));
  EXPECT_TRUE(may_match(match_conditions(R"(\d{3})"), summarize_value("\xE6\x9D\xB1\xA0\xA0")));
}

// Screened sets name at least every member that matches, also where several
// members share one expression, and where a set has to run.
TEST(ScreenedSets, NameEveryMatchingMember) {
  std::vector<Regex> res;
  for (const char* p : {R"(\b\d{11}\b)", R"(\b\d{5}\b)", R"(\b\d{11}\b)", R"(x\d+)", R"(\b\d{11}\b)",
                        R"(\d{3}-\d{4})", R"([A-Z]{2}\d{6})", R"(\b\d{5}\b)", "(?i)pass", R"(\w+@\w+)"})
    res.push_back(*Regex::compile(p));
  std::vector<const Regex*> members;
  for (const auto& r : res) members.push_back(&r);
  ScreenedSets sets(members, false);
  for (std::string_view v : {"12345678901", "id 12345 and 54321", "x12 555-1234", "AB123456 12345678901",
                             "PASS a@b", "nothing here", "١٢٣٤٥ 12345", ""}) {
    std::vector<std::uint64_t> bits;
    sets.candidates(v, bits);
    for (std::size_t i = 0; i < res.size(); ++i)
      if (res[i].find(v)) {
        EXPECT_TRUE(bits[i / 64] >> (i % 64) & 1) << res[i].pattern() << " on " << v;
      }
  }
}

// Every match found by any built-in expression on the corpus, and on each
// cell's upper- and lower-cased forms, satisfies that expression's conditions.
TEST(MatchConditions, HoldForEveryBuiltinMatch) {
  auto scanner = builtin_scanner();
  const auto& patterns = scanner.patterns();
  const auto& conditions = scanner.conditions();
  ASSERT_EQ(conditions.size(), patterns.size());
  std::size_t with_conditions = 0;
  for (const auto& c : conditions) with_conditions += c.any();
  EXPECT_GT(with_conditions, patterns.size() * 3 / 4);

  auto cells = bench::detection_corpus(3000, 11);
  // Characters outside ASCII that expressions can match: digits of other
  // scripts, letters that fold onto ASCII ones, spaces, malformed bytes.
  for (const char* v :
       {"٠١٢-٣٤٥-٦٧٨٩", "١٢٣٤٥ شارع", "ｔｅｌ １２３４５６７８９０", "\u212AEY=\u212Ak\u212A\u212A",
        "pa\u017F\u017Fword: hunter2", "Ｓ\u017Fn 123\u00A045\u00A06789", "éé@exämple.com",
        "card ٤١١١ ١١١١ ١١١١ ١١١١", "é1é2é3é 4é5", "№ ١٢٣٤٥ 東京 ６７８", "\xff\xfe 12345 \xc3"})
    cells.emplace_back(v);
  std::size_t checked = 0;
  for (const auto& cell : cells) {
    std::string upper = cell, lower = cell;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string* v :
         {&cell, static_cast<const std::string*>(&upper), static_cast<const std::string*>(&lower)}) {
      for (std::size_t i = 0; i < patterns.size(); ++i) {
        auto span = patterns[i].regex.find(*v);
        if (!span) continue;
        ++checked;
        // The match alone must satisfy them, not just the value around it.
        EXPECT_TRUE(may_match(conditions[i], summarize_value(span->in(*v))))
            << patterns[i].name << " on " << *v;
      }
    }
  }
  EXPECT_GT(checked, cells.size());
}

}  // namespace
}  // namespace tarnwell::scanner
