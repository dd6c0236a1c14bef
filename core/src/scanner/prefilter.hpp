#pragma once
// A multi-pattern prefilter: one pass over a value tells which of a list of
// expressions could match it. It only ever narrows: an expression that could
// match is always reported, and an expression the prefilter cannot model is
// reported for every value, as is every expression for a value that is not
// plain ASCII. Immutable once built; searches from any number of
// threads, each with scratch space of its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::scanner {

class Prefilter {
 public:
  // Expressions per compiled database. One database over hundreds of
  // expressions takes far longer to build than several small ones, while a
  // search costs little more per database.
  static constexpr std::size_t kGroupSize = 16;

  // One entry per expression, in the prefilter's dialect
  // (Regex::prefilter_expression); an empty entry is always a candidate.
  explicit Prefilter(const std::vector<std::string>& expressions, std::size_t group_size = kGroupSize);
  ~Prefilter();
  Prefilter(const Prefilter&) = delete;
  Prefilter& operator=(const Prefilter&) = delete;

  std::size_t size() const { return count_; }
  // How many entries the prefilter models (the rest are always candidates).
  std::size_t modelled() const { return modelled_; }

  // Sets `bits` (one bit per entry, bit i of word i/64) to the candidates for
  // `value`. Resizes `bits` as needed.
  void candidates(std::string_view value, std::vector<std::uint64_t>& bits) const;

  // Bytes held by the compiled database.
  std::size_t database_bytes() const;

 private:
  struct Db;
  void compile_group(const std::vector<std::string>& expressions, const std::vector<std::size_t>& members);
  std::size_t count_ = 0;
  std::size_t modelled_ = 0;
  std::vector<std::uint64_t> always_;
  std::vector<std::shared_ptr<const Db>> dbs_;
};

}  // namespace tarnwell::scanner
