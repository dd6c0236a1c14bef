#pragma once
// Cheap proofs that an expression cannot match a value, checked before the
// expression runs. Each pattern gets a few necessary conditions, read once
// from its expression; each value gets a summary, made in one pass. A value
// that fails a pattern's conditions cannot hold a match of it, so skipping
// the pattern never changes a result.
//
// The conditions are stated over ASCII. Outside ASCII an expression's
// classes reach further (Unicode digits, letters that fold onto ASCII ones),
// so each non-ASCII character of a value is taken for any character a
// condition could want, except an exact ASCII byte, which no other character
// matches.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "scanner/regex.hpp"

namespace tarnwell::scanner {

// What every match of one expression must contain in ASCII text.
struct MatchConditions {
  std::size_t min_length = 0;  // characters
  std::size_t min_digits = 0;  // ASCII digits
  std::size_t min_upper = 0;   // ASCII capitals
  std::size_t min_lower = 0;   // ASCII small letters
  std::size_t min_alpha = 0;   // ASCII letters
  std::size_t digit_run = 0;   // ASCII digits in a row, somewhere
  std::bitset<128> bytes;      // each of these bytes, exactly
  std::bitset<128> letters;    // each of these letters (lower case), in either case
  bool any() const { return min_length > 0 || bytes.any() || letters.any(); }
};

// The conditions of `pattern` as the regex adapter reads it. Whatever the
// reading cannot vouch for adds no condition; an expression it cannot read
// at all gets none.
MatchConditions match_conditions(std::string_view pattern, bool case_insensitive = false);

// One pass over a value.
struct ValueSummary {
  std::size_t length = 0;  // bytes, never fewer than characters
  std::size_t wild = 0;    // characters outside ASCII
  std::size_t digits = 0;
  std::size_t upper = 0;
  std::size_t lower = 0;
  std::size_t digit_run = 0;  // longest, non-ASCII characters counted in
  std::bitset<128> bytes;     // ASCII bytes present
  std::bitset<128> letters;   // letters present, lower-cased, with those that
                              // non-ASCII characters fold onto when there are any
};

ValueSummary summarize_value(std::string_view value);

// False only when no match of the expression can lie in the summarized value.
inline bool may_match(const MatchConditions& c, const ValueSummary& v) {
  return v.length >= c.min_length && v.digits + v.wild >= c.min_digits && v.digit_run >= c.digit_run &&
         v.upper + v.wild >= c.min_upper && v.lower + v.wild >= c.min_lower &&
         v.upper + v.lower + v.wild >= c.min_alpha && (c.bytes & ~v.bytes).none() &&
         (c.letters & ~v.letters).none();
}

// Expressions in small sets of like conditions. A value first drops every
// member whose conditions it fails; a set runs only for the members left, and
// a lone member left is handed back for its own search.
class ScreenedSets {
 public:
  // `case_insensitive`: the option the members were compiled with.
  ScreenedSets(const std::vector<const Regex*>& members, bool case_insensitive);
  ~ScreenedSets();
  ScreenedSets(const ScreenedSets&) = delete;
  ScreenedSets& operator=(const ScreenedSets&) = delete;

  const std::vector<MatchConditions>& conditions() const { return conditions_; }

  // Sets bit i of `bits` (word i/64) for every member i that may match
  // `value`: at least all that do.
  void candidates(std::string_view value, std::vector<std::uint64_t>& bits) const;

 private:
  struct Group;
  std::vector<MatchConditions> conditions_;
  std::vector<std::unique_ptr<Group>> groups_;
};

}  // namespace tarnwell::scanner
