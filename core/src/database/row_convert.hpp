#pragma once
// Building many Rows with the same columns. The key order is worked out once
// per result, so every cell goes in at the end of the map (constant time)
// instead of a search from the root, and a repeated column name keeps the
// last value, as plain assignment would.

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "database/connector.hpp"

namespace tarnwell::database {

class RowShape {
 public:
  explicit RowShape(std::vector<std::string> names) {
    std::vector<std::size_t> idx(names.size());
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    std::stable_sort(idx.begin(), idx.end(),
                     [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    for (std::size_t k = 0; k < idx.size(); ++k) {
      const bool shadowed = k + 1 < idx.size() && names[idx[k + 1]] == names[idx[k]];
      if (!shadowed) keys_.emplace_back(names[idx[k]], idx[k]);
    }
  }

  // Calls value(column) for each kept column in key order; value returns
  // the cell's json.
  template <typename ValueFn>
  Row build(ValueFn&& value) const {
    Row out;
    for (const auto& [name, col] : keys_) out.emplace_hint(out.end(), name, value(col));
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::size_t>> keys_;
};

}  // namespace tarnwell::database
