#pragma once
// The pool on which command handlers and other blocking work run, so the
// network threads never wait for SQL, connectors or detection.

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <thread>
#include <utility>

namespace tarnwell::server {

// Four threads per CPU, at least sixteen.
inline std::size_t default_blocking_threads() {
  return std::max<std::size_t>(16, 4 * std::max(1u, std::thread::hardware_concurrency()));
}

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = default_blocking_threads()) : pool_(threads) {}
  ~BlockingPool() { pool_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs f() on the pool; the awaiting coroutine resumes on its own executor.
  // f must be a named object of the awaiting frame (GCC 12 destroys some
  // temporaries of a co_await expression twice); it and the result stay
  // there, suspended, until the work is done.
  template <class F>
  auto run(F& f) -> boost::asio::awaitable<decltype(f())> {
    using R = decltype(f());
    std::optional<R> out;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, &f, &out](auto handler) {
          boost::asio::post(pool_, [&f, &out, handler = std::move(handler)]() mutable {
            out.emplace(f());
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, std::move(handler));
          });
        },
        boost::asio::use_awaitable);
    co_return std::move(*out);
  }

  boost::asio::thread_pool& pool() { return pool_; }
  void stop() { pool_.stop(); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace tarnwell::server
