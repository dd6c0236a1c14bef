#pragma once
// A reproducible table of mixed cells for detection: names, addresses, free
// text, numbers, dates and ids, with planted personal data of many kinds, a
// few long cells, text in other scripts and some bytes that are not UTF-8.
// The same seed always gives the same cells.

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwell::bench {

class CorpusRandom {
 public:
  explicit CorpusRandom(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }
  std::string digits(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + below(10));
    return s;
  }
  std::string upper(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('A' + below(26));
    return s;
  }
  std::string hex(std::size_t n) {
    static const char* h = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += h[below(16)];
    return s;
  }

 private:
  std::uint64_t s_;
};

inline std::string with_luhn_digit(std::string body) {
  int sum = 0;
  bool twice = true;  // the digit to be appended is not doubled
  for (auto it = body.rbegin(); it != body.rend(); ++it, twice = !twice) {
    int v = *it - '0';
    if (twice) v = v * 2 > 9 ? v * 2 - 9 : v * 2;
    sum += v;
  }
  body += static_cast<char>('0' + (10 - sum % 10) % 10);
  return body;
}

inline std::string planted(CorpusRandom& r) {
  static const std::vector<std::string> first = {"Maria",  "John", "Aiko", "Ravi",
                                                 "Fatima", "Lars", "Chen", "Olga"};
  static const std::vector<std::string> domains = {"example.com", "mail.example.org", "corp.example.net"};
  switch (r.below(22)) {
    case 0:
      return r.pick(first) + "." + r.digits(2) + "@" + r.pick(domains);
    case 1:
      return "+1 " + std::string("(") + "415) " + r.digits(3) + "-" + r.digits(4);
    case 2:
      return "+91 9" + r.digits(4) + " " + r.digits(5);
    case 3:
      return with_luhn_digit("4" + r.digits(14));
    case 4: {
      std::string card = with_luhn_digit("4" + r.digits(14));
      return card.substr(0, 4) + " " + card.substr(4, 4) + " " + card.substr(8, 4) + " " + card.substr(12, 4);
    }
    case 5:
      return std::to_string(100 + r.below(565)) + "-" + r.digits(2).replace(0, 1, "4") + "-" + r.digits(4);
    case 6:
      return std::to_string(r.below(256)) + "." + std::to_string(r.below(256)) + "." +
             std::to_string(r.below(256)) + "." + std::to_string(r.below(256));
    case 7:
      return r.hex(8) + "-" + r.hex(4) + "-" + r.hex(4) + "-" + r.hex(4) + "-" + r.hex(12);
    case 8:
      return r.hex(2) + ":" + r.hex(2) + ":" + r.hex(2) + ":" + r.hex(2) + ":" + r.hex(2) + ":" + r.hex(2);
    case 9:
      return "GB82 WEST 1234 5698 7654 32";
    case 10:
      return "PAN " + r.upper(3) + "P" + r.upper(1) + r.digits(4) + r.upper(1);
    case 11:
      return "29ABCDE1234F1ZW";
    case 12:
      return "Aadhaar 2345 6789 0124";
    case 13:
      return "SBIN000" + r.digits(4) + " branch code";
    case 14:
      return "ravi." + r.digits(2) + "@okaxis";
    case 15:
      return "AKIA" + r.upper(16);
    case 16:
      return "ghp_" + r.upper(18) + r.digits(18);
    case 17:
      return "19" + r.digits(2) + "-0" + std::to_string(1 + r.below(9)) + "-1" + std::to_string(r.below(10));
    case 18:
      return "12°" + r.digits(2) + "'" + r.digits(2) + "\"N, 77°" + r.digits(2) + "'" + r.digits(2) + "\"E";
    case 19:
      return "SW1A 1AA";
    case 20:
      return "529.982.247-25";
    default:
      return "MH12AB" + r.digits(4) + " vehicle";
  }
}

inline std::string filler(CorpusRandom& r) {
  static const std::vector<std::string> words = {
      "order",    "shipped",   "customer",  "invoice", "pending", "the",    "and",
      "of",       "account",   "status",    "review",  "note",    "call",   "back",
      "tomorrow", "delivered", "warehouse", "blue",    "large",   "refund", "approved"};
  static const std::vector<std::string> names = {"Maria Garcia", "John Smith",   "Aiko Tanaka", "Ravi Kumar",
                                                 "Fatima Zahra", "Lars Nilsson", "Chen Wei"};
  static const std::vector<std::string> streets = {"12 High Street, Leeds", "221B Baker St",
                                                   "5 Rue de Rivoli, Paris", "Hauptstraße 7, Berlin",
                                                   "MG Road, Bengaluru 560001"};
  static const std::vector<std::string> other = {"東京都千代田区丸の内", "Ñandú fácil año", "٣٤٥ شارع",
                                                 "Привет мир", "मुंबई महाराष्ट्र"};
  switch (r.below(12)) {
    case 0:
      return r.pick(names);
    case 1:
      return r.pick(streets);
    case 2:
      return std::to_string(r.below(100000));
    case 3:
      return std::to_string(r.below(1000)) + "." + r.digits(2);
    case 4:
      return "20" + r.digits(2) + "-" + r.digits(2) + "-" + r.digits(2);
    case 5:
      return "ORD-" + r.digits(6);
    case 6:
      return r.pick(other);
    case 7:
      return r.hex(32);
    case 8:
      return r.below(2) ? "true" : "active";
    case 9:
      return "12:" + r.digits(2) + ":" + r.digits(2);
    default: {
      std::string s;
      std::size_t n = 3 + r.below(12);
      for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + r.pick(words);
      return s;
    }
  }
}

// `count` cells; about one in five holds planted personal data.
inline std::vector<std::string> detection_corpus(std::size_t count, std::uint64_t seed = 20261221) {
  CorpusRandom r(seed);
  std::vector<std::string> cells;
  cells.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t kind = r.below(100);
    if (kind < 18) {
      cells.push_back(planted(r));
    } else if (kind < 22) {
      cells.push_back(filler(r) + " " + planted(r) + " " + filler(r));
    } else if (kind == 22 && r.below(4) == 0) {
      std::string long_cell;  // a long free-text cell with a few planted values
      for (int k = 0; k < 60; ++k) long_cell += filler(r) + (k % 20 == 7 ? " " + planted(r) + " " : " ");
      cells.push_back(long_cell);
    } else if (kind == 23 && r.below(4) == 0) {
      cells.push_back("bad \xff\xfe bytes " + planted(r));
    } else {
      cells.push_back(filler(r));
    }
  }
  return cells;
}

}  // namespace tarnwell::bench
