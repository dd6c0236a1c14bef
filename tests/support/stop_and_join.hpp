#pragma once
// Ends a helper thread of a test (one that kills sessions while the test
// reads, say) however the test ends, so that a failed assertion never leaves
// a joinable thread behind.

#include <atomic>
#include <thread>

namespace tarnwell::test_support {

class StopAndJoin {
 public:
  StopAndJoin(std::atomic<bool>& stop, std::thread& thread) : stop_(stop), thread_(thread) {}
  ~StopAndJoin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  StopAndJoin(const StopAndJoin&) = delete;
  StopAndJoin& operator=(const StopAndJoin&) = delete;

 private:
  std::atomic<bool>& stop_;
  std::thread& thread_;
};

}  // namespace tarnwell::test_support
