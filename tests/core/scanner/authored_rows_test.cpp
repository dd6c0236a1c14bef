// The rows we author (built-in rows whose expressions are not fixed, and every registry
// row) must not report numbers or words that merely have their length: per row and per
// length, random digit strings and random capitalised words are measured through value
// detection with that row alone, so a row's validator and keyword rules count. Ordinary
// business values (years, ranges, prices, versions, dates, times, sizes, durations) must
// draw nothing from them at all.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/country_table.hpp"
#include "scanner/pattern.hpp"
#include "scanner/regex_scanner.hpp"
#include "scanner/regulation_tagging.hpp"
#include "scanner/seed_registry.hpp"
#include "table_fixtures.hpp"

namespace tarnwell::scanner {
namespace {

using testing::read_fixture;

// A fixed, portable source of random numbers: the same strings on every platform.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }

 private:
  std::uint64_t state_;
};

// One authored row, compiled alone so that its own findings are seen whatever the other
// rows would take.
struct Row {
  std::string table;
  std::string name;
  RegexScanner alone;
};

// Every authored row of one table, and the same rows compiled together.
struct Authored {
  std::vector<Row> rows;
  RegexScanner together;
};

std::set<std::string> quoted_names() {
  std::set<std::string> names;
  for (const auto& fields : read_fixture("quoted_expressions.tsv")) names.insert(fields.at(1));
  return names;
}

Authored build(std::string table, std::vector<PatternDefinition> defs) {
  Authored out;
  std::vector<PatternDefinition> kept;
  for (PatternDefinition& def : defs) {
    RegexScanner alone = compile_patterns({def});
    if (alone.patterns().empty()) continue;  // refused by the engine: never scanned
    out.rows.push_back(Row{table, def.name, std::move(alone)});
    kept.push_back(std::move(def));
  }
  out.together = compile_patterns(std::move(kept));
  return out;
}

const Authored& builtin_authored() {
  static const Authored a = [] {
    const auto quoted = quoted_names();
    std::vector<PatternDefinition> defs;
    for (PatternDefinition& def : builtin_pattern_definitions())
      if (!quoted.count(def.name)) defs.push_back(std::move(def));
    return build("built-in", std::move(defs));
  }();
  return a;
}

const Authored& registry_authored() {
  static const Authored a = [] {
    std::vector<PatternDefinition> defs;
    for (const SeedPatternRow& row : seed_pattern_rows())
      defs.push_back(registry_entry_to_pattern(row, country_framework_map()));
    return build("registry", std::move(defs));
  }();
  return a;
}

// Indices of the rows of `a` that report something in `value`.
std::vector<std::size_t> reporting(const Authored& a, std::string_view value) {
  std::vector<std::size_t> out;
  if (a.rows.empty()) return out;
  std::vector<std::uint64_t> bits;
  a.together.screened_sets()->candidates(value, bits);
  for (std::size_t w = 0; w < bits.size(); ++w)
    for (std::uint64_t b = bits[w]; b != 0; b &= b - 1) {
      std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(b));
      if (i < a.rows.size() && !scan_value(a.rows[i].alone, value).empty()) out.push_back(i);
    }
  return out;
}

constexpr std::size_t kSamples = 2000;  // per length and kind of string
constexpr std::size_t kPerRow = 20;     // 1 % of them
constexpr std::size_t kAllRows = 100;   // 5 % of them

struct Kind {
  std::string_view what;
  std::string (*make)(Random&, std::size_t);
};

std::string digits(Random& r, std::size_t length, bool leading_zero) {
  std::string s;
  s.push_back(leading_zero ? '0' : static_cast<char>('1' + r.below(9)));
  while (s.size() < length) s.push_back(static_cast<char>('0' + r.below(10)));
  return s;
}

const Kind kKinds[] = {
    {"digits", [](Random& r, std::size_t n) { return digits(r, n, false); }},
    {"digits after a leading zero", [](Random& r, std::size_t n) { return digits(r, n, true); }},
    {"capital letters",
     [](Random& r, std::size_t n) {
       std::string s;
       while (s.size() < n) s.push_back(static_cast<char>('A' + r.below(26)));
       return s;
     }},
};

void check_lengths(const Authored& a) {
  for (const Kind& kind : kKinds) {
    for (std::size_t length = 3; length <= 20; ++length) {
      Random random(20261227 + length);
      std::vector<std::size_t> per_row(a.rows.size(), 0);
      std::vector<std::string> example(a.rows.size());
      std::size_t any = 0;
      for (std::size_t n = 0; n < kSamples; ++n) {
        const std::string value = kind.make(random, length);
        const auto rows = reporting(a, value);
        if (!rows.empty()) ++any;
        for (std::size_t i : rows)
          if (per_row[i]++ == 0) example[i] = value;
      }
      for (std::size_t i = 0; i < a.rows.size(); ++i) {
        EXPECT_LE(per_row[i], kPerRow)
            << a.rows[i].table << " row \"" << a.rows[i].name << "\" reports " << per_row[i] << " of "
            << kSamples << " " << kind.what << " of length " << length << ", such as " << example[i];
      }
      EXPECT_LE(any, kAllRows) << "the " << a.rows.front().table << " rows together report " << any << " of "
                               << kSamples << " " << kind.what << " of length " << length;
    }
  }
}

TEST(AuthoredRows, ReportFewRandomNumbersOrWordsOfAnyLength) { check_lengths(builtin_authored()); }

TEST(RegistryRows, ReportFewRandomNumbersOrWordsOfAnyLength) { check_lengths(registry_authored()); }

// Business values by kind, many of each, generated from a fixed seed.
std::map<std::string, std::vector<std::string>> ordinary_values() {
  Random r(1964);
  auto num = [&](unsigned lo, unsigned hi) { return std::to_string(lo + r.below(hi - lo + 1)); };
  auto two = [&](unsigned hi) {
    unsigned v = 1 + r.below(hi);
    return (v < 10 ? "0" : "") + std::to_string(v);
  };
  std::map<std::string, std::vector<std::string>> out;
  for (int i = 0; i < 300; ++i) {
    std::string y = num(1900, 2099);
    std::string y2 = std::to_string(std::stoi(y) + 1 + static_cast<int>(r.below(30)));
    std::string mm = two(12), dd = two(28), hh = two(23), mi = two(59), ss = two(59);
    out["years"].push_back(y);
    out["years"].push_back("FY" + y);
    out["years"].push_back("Q" + num(1, 4) + " " + y);
    out["year ranges"].push_back(y + "-" + y2);
    out["year ranges"].push_back(y + "–" + y2);
    out["year ranges"].push_back(y + " - " + y2);
    out["year ranges"].push_back(y + "/" + y2.substr(2));
    out["year ranges"].push_back("(" + y + "-" + y2 + ")");
    out["prices"].push_back("$" + num(1, 999) + "," + num(100, 999) + "." + two(99));
    out["prices"].push_back(num(1, 99999) + "." + two(99));
    out["prices"].push_back("EUR " + num(1, 9999) + "," + two(99));
    out["prices"].push_back("€ " + num(1, 999) + "." + num(100, 999) + "," + two(99));
    out["prices"].push_back("USD " + num(1000, 999999));
    out["quantities"].push_back(num(1, 100000) + " units");
    out["quantities"].push_back("qty " + num(1, 100000));
    out["quantities"].push_back(num(1, 5000) + " kg");
    out["quantities"].push_back(num(1, 48) + " x " + num(100, 1000) + " ml");
    out["versions"].push_back("v" + num(0, 20) + "." + num(0, 40) + "." + num(0, 300));
    out["versions"].push_back(num(0, 20) + "." + num(0, 40) + "." + num(0, 30000));
    // Four parts that all fit a byte are an IPv4 address as much as a version.
    out["versions"].push_back(num(1, 12) + "." + num(0, 99) + "." + num(0, 99) + "." + num(1000, 9999));
    out["versions"].push_back(num(1, 9) + "." + num(0, 40) + "." + num(0, 9) + "-rc" + num(1, 9));
    out["dates"].push_back(y + "-" + mm + "-" + dd);
    out["dates"].push_back(mm + "/" + dd + "/" + y);
    out["dates"].push_back(dd + "." + mm + "." + y);
    out["dates"].push_back(dd + "/" + mm + "/" + y);
    out["dates"].push_back(y + mm + dd);
    out["times"].push_back(hh + ":" + mi + ":" + ss);
    out["times"].push_back(hh + ":" + mi);
    out["times"].push_back(y + "-" + mm + "-" + dd + "T" + hh + ":" + mi + ":" + ss + "Z");
    out["times"].push_back(y + "-" + mm + "-" + dd + " " + hh + ":" + mi + ":" + ss + "." +
                           num(100000, 999999));
    out["times"].push_back(y + "-" + mm + "-" + dd + "T" + hh + ":" + mi + ":" + ss + "+05:30");
    out["sizes"].push_back(num(1, 99999999) + " bytes");
    out["sizes"].push_back(num(1, 999) + "." + num(0, 9) + " MB");
    out["sizes"].push_back(num(1, 65536) + " KiB");
    out["sizes"].push_back("size=" + num(1, 99999999));
    out["skus and order numbers"].push_back("SKU-" + num(1000, 99999) + "-" +
                                            std::string(1, static_cast<char>('A' + r.below(26))) +
                                            std::string(1, static_cast<char>('A' + r.below(26))));
    out["skus and order numbers"].push_back("ORD-" + y + "-" + num(100000, 999999));
    out["skus and order numbers"].push_back("#" + num(100000, 999999));
    out["durations"].push_back(num(1, 999999) + " ms");
    out["durations"].push_back(num(1, 99999) + "ms");
    out["durations"].push_back(num(1, 86400) + " s");
    out["durations"].push_back(num(1, 99) + "h " + num(1, 59) + "m");
    out["durations"].push_back("00:" + mi + ":" + ss);
    out["durations"].push_back("PT" + num(1, 23) + "H" + num(1, 59) + "M");
  }
  return out;
}

TEST(AuthoredRows, OrdinaryValuesDrawNothing) {
  const auto values = ordinary_values();
  for (const Authored* a : {&builtin_authored(), &registry_authored()}) {
    for (const auto& [kind, list] : values) {
      for (const std::string& value : list) {
        for (std::size_t i : reporting(*a, value)) {
          ADD_FAILURE() << kind << ": \"" << value << "\" gives " << a->rows[i].table << " row \""
                        << a->rows[i].name << "\"";
        }
      }
    }
  }
}

// House numbers and other short values the old rows took.
TEST(AuthoredRows, KnownOffendersNoLongerReport) {
  const std::string_view values[] = {
      "194A",       "12B",        "1964-1971", "1989-2004", "2001-2012", "012345678", "3201234567890123",
      "0987654321", "5512345678",
  };
  for (std::string_view value : values) {
    for (const Authored* a : {&builtin_authored(), &registry_authored()}) {
      for (std::size_t i : reporting(*a, value)) {
        ADD_FAILURE() << "\"" << value << "\" gives " << a->rows[i].table << " row \"" << a->rows[i].name
                      << "\"";
      }
    }
  }
}

}  // namespace
}  // namespace tarnwell::scanner
