#pragma once
// What the server itself needs of the opened store: its file path and a
// liveness probe. Callers hold SharedStorage::mutex around every call.

#include <string>

#include "util/result.hpp"

namespace tarnwell::server {

class StorePort {
 public:
  virtual ~StorePort() = default;
  // The path the store was opened with.
  virtual std::string path() const = 0;
  // Runs "SELECT 1"; an error means the store is unusable.
  virtual Status probe() = 0;
};

}  // namespace tarnwell::server
