#pragma once
// Building many Rows with the same columns. The key order is worked out once
// per result into a prototype row of nulls; each row is a copy of it (a
// structural copy: no key comparisons, no rebalancing) whose values are then
// filled in key order. A repeated column name keeps the last value, as plain
// assignment would.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <numeric>
#include <optional>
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
      if (!shadowed) {
        columns_.push_back(idx[k]);
        proto_.emplace_hint(proto_.end(), names[idx[k]], nullptr);
      }
    }
  }

  // Calls value(column) for each kept column in key order; value returns
  // the cell's json.
  template <typename ValueFn>
  Row build(ValueFn&& value) const {
    Row out(proto_);
    auto it = out.begin();
    for (const std::size_t col : columns_) (it++)->second = value(col);
    return out;
  }

  // The result column whose value a row keeps under `name`, if any.
  std::optional<std::size_t> column_of(const std::string& name) const {
    auto it = proto_.find(name);
    if (it == proto_.end()) return std::nullopt;
    return columns_[static_cast<std::size_t>(std::distance(proto_.begin(), it))];
  }

 private:
  Row proto_;
  // Result column of each key, in key order.
  std::vector<std::size_t> columns_;
};

}  // namespace tarnwell::database
