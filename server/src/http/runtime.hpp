#pragma once
// The network runtime: one io_context per network thread, each run by that
// thread alone. A connection lives on one context for its whole life, so its
// readiness events, timers and the completions posted back by the blocking
// pool go through a queue that no other network thread touches, and no
// strand is needed to keep its handlers in order.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwell::server::http {

class NetworkRuntime {
 public:
  // `threads` contexts (at least one), each to be run by one thread.
  explicit NetworkRuntime(std::size_t threads);
  // Stops the contexts and joins the threads that run() started.
  ~NetworkRuntime();
  NetworkRuntime(const NetworkRuntime&) = delete;
  NetworkRuntime& operator=(const NetworkRuntime&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
  std::vector<boost::asio::io_context*> contexts() const;

  // Runs context 0 on the calling thread and every other context on a thread
  // of its own; returns after stop() once all of them have ended.
  void run();
  // Makes run() return; callable from any thread, also from a handler.
  void stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  bool stopped_ = false;
};

}  // namespace tarnwell::server::http
