#include "util/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwell::util {
namespace {

TEST(UnicodeTrim, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  // Tab, LF, VT, FF, CR, blank, NEL, NBSP, ogham, en quad, hair space, line
  // and paragraph separators, narrow NBSP, medium math space, ideographic.
  const std::string all_spaces =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
      "\xE2\x81\x9F\xE3\x80\x80";
  EXPECT_EQ(trim_white_space(all_spaces + "a b" + all_spaces), "a b");
  EXPECT_EQ(trim_white_space(all_spaces), "");
  EXPECT_EQ(trim_white_space_start(" \u3000x "), "x ");
  EXPECT_EQ(trim_white_space_end(" x\u00A0\n"), " x");
}

TEST(UnicodeTrim, KeepsCharactersThatAreNotWhiteSpace) {
  // Zero-width space and BOM are format characters, not White_Space.
  EXPECT_EQ(trim_white_space("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\u2003"));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(UnicodeTrim, IllFormedBytesAreNotWhiteSpaceAndStayInPlace) {
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
  // A truncated NBSP (lead byte only) must not be taken as a space.
  EXPECT_EQ(trim_white_space("a\xC2"), "a\xC2");
}

TEST(UnicodeSplit, SplitsAtRunsAndSkipsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("  a \t\n b\u3000c  "), (V{"a", "b", "c"}));
  EXPECT_EQ(split_white_space("one"), (V{"one"}));
  EXPECT_EQ(split_white_space(" \u00A0 "), V{});
  EXPECT_EQ(split_white_space(""), V{});
}

TEST(UnicodeCase, AsciiRulesTouchOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("ÄBC-xyz ÉÀ"), "Äbc-xyz ÉÀ");
  EXPECT_EQ(ascii_upper("straße"), "STRAßE");
  EXPECT_TRUE(ascii_iequals("TrUe", "true"));
  EXPECT_FALSE(ascii_iequals("true ", "true"));
  EXPECT_FALSE(ascii_iequals("ÄÖ", "äö"));
}

TEST(UnicodeCase, FullMappingsChangeLength) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {"straße", "straße", "STRASSE"},
      {"ﬁle", "ﬁle", "FILE"},
      {"İstanbul", "i\u0307stanbul", "İSTANBUL"},
      {"ΟΔΟΣ", "οδο\u03C2", "ΟΔΟΣ"},
      {"Ärger ÉCOLE", "ärger école", "ÄRGER ÉCOLE"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(unicode_upper(c.in), c.upper) << c.in;
  }
}

TEST(UnicodeCase, FinalSigmaLowerCasesByContext) { EXPECT_EQ(unicode_lower("ΟΔΟΣ ΣΑ"), "οδο\u03C2 \u03C3α"); }

TEST(UnicodeCase, IllFormedInputBecomesReplacementCharacter) {
  EXPECT_EQ(unicode_upper("a\xFFz"), "A\uFFFDZ");
  EXPECT_EQ(unicode_lower("\xE2\x82"), "\uFFFD");
}

TEST(UnicodeCount, CountsScalarValuesNotBytes) {
  EXPECT_EQ(count_scalar_values(""), 0u);
  EXPECT_EQ(count_scalar_values("abc"), 3u);
  EXPECT_EQ(count_scalar_values("é€😀"), 3u);
  // Each maximal ill-formed subpart counts once: the truncated 3-byte
  // sequence E2 82 is one, the stray continuation byte another.
  EXPECT_EQ(count_scalar_values("\xE2\x82z\x80"), 3u);
  EXPECT_EQ(truncate_scalar_values("\xE2\x82z\x80", 1), "\xE2\x82");
}

TEST(UnicodeTruncate, NeverSplitsACharacter) {
  EXPECT_EQ(truncate_scalar_values("é€😀x", 0), "");
  EXPECT_EQ(truncate_scalar_values("é€😀x", 3), "é€😀");
  EXPECT_EQ(truncate_scalar_values("é€😀x", 10), "é€😀x");
  EXPECT_EQ(truncate_utf8_bytes("é€😀", 4), "é");  // 2 + 3 bytes would exceed 4
  EXPECT_EQ(truncate_utf8_bytes("é€😀", 5), "é€");
  EXPECT_EQ(truncate_utf8_bytes("abc", 10), "abc");
}

TEST(UnicodeValidity, DetectsIllFormedSequences) {
  const char* valid[] = {"", "plain", "é€😀", "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF"};
  const char* invalid[] = {
      "\x80",              // stray continuation
      "\xC0\xAF",          // overlong '/'
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xE2\x82",          // truncated
      "\xFE",
  };
  for (const char* s : valid) EXPECT_TRUE(is_valid_utf8(s)) << s;
  for (const char* s : invalid) EXPECT_FALSE(is_valid_utf8(s));
}

TEST(UnicodeValidity, LossyConversionReplacesEachMaximalSubpart) {
  EXPECT_EQ(utf8_lossy("ok é"), "ok é");
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\uFFFD"
            "b");
  // Latin-1 "café" from a non-UTF-8 source.
  EXPECT_EQ(utf8_lossy("caf\xE9"), "caf\uFFFD");
  EXPECT_EQ(utf8_lossy("\xE2\x82z"), "\uFFFDz");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\uFFFD");
  EXPECT_TRUE(is_valid_utf8(utf8_lossy("\xC0\x80\xFF\xFE\xE0\x80")));
}

TEST(UnicodeValidity, AppendEncodesAndRefusesNonScalarValues) {
  std::string out;
  append_utf8(out, U'A');
  append_utf8(out, 0xE9);
  append_utf8(out, 0x20AC);
  append_utf8(out, 0x1F600);
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "Aé€😀\uFFFD\uFFFD");
}

TEST(UnicodeClasses, LettersAndNumbersOfEveryScript) {
  EXPECT_TRUE(is_alphabetic(U'a'));
  EXPECT_TRUE(is_alphabetic(U'Z'));
  EXPECT_TRUE(is_alphabetic(U'é'));
  EXPECT_TRUE(is_alphabetic(U'ж'));
  EXPECT_TRUE(is_alphabetic(U'中'));
  EXPECT_FALSE(is_alphabetic(U'_'));
  EXPECT_FALSE(is_alphabetic(U'1'));
  EXPECT_FALSE(is_alphabetic(U' '));

  EXPECT_TRUE(is_numeric(U'7'));
  EXPECT_TRUE(is_numeric(U'٣'));  // Arabic-Indic digit (Nd)
  EXPECT_TRUE(is_numeric(U'Ⅻ'));  // Roman numeral (Nl)
  EXPECT_TRUE(is_numeric(U'½'));  // vulgar fraction (No)
  EXPECT_FALSE(is_numeric(U'a'));

  EXPECT_TRUE(is_decimal_digit(U'٣'));
  EXPECT_FALSE(is_decimal_digit(U'½'));
  EXPECT_TRUE(is_alphanumeric(U'ß'));
  EXPECT_TRUE(is_alphanumeric(U'9'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
  EXPECT_FALSE(is_alphanumeric(U'$'));
}

}  // namespace
}  // namespace tarnwell::util
