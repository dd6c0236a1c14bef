#pragma once
// The pool on which commands that wait on a peer (model providers and nodes,
// the backend service, databases and web sources being browsed or tested)
// run, apart from the blocking pool that store and CPU work need: a slow
// peer can hold at most this pool's threads.
//
// The pool is bounded and has no queue. A call admitted gets a thread at
// once (threads start on demand and are kept for later calls); a call that
// finds every slot taken is refused at once, so a hanging peer cannot pile up
// work without bound.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "blocking_pool.hpp"

namespace tarnwell::server {

// What a call refused by a full pool answers.
inline constexpr const char* kPeerPoolFull = "too many requests in progress, try again";

// TARNWELL_PEER_THREADS: at least 1; 64 when unset or invalid.
std::size_t default_peer_threads();

class PeerPool {
 public:
  explicit PeerPool(std::size_t max_calls = default_peer_threads());
  // Drops calls not yet started, lets running ones finish, then joins.
  ~PeerPool();
  PeerPool(const PeerPool&) = delete;
  PeerPool& operator=(const PeerPool&) = delete;

  // Runs f() on a thread of the pool and resumes the awaiting coroutine on
  // its own executor with the result; nullopt at once, without running f,
  // when the pool is full or stopped. f must be a named object of the
  // awaiting frame, as with BlockingPool::run.
  template <class F>
  auto run(F& f) -> boost::asio::awaitable<std::optional<decltype(f())>> {
    using R = decltype(f());
    if (!admit()) co_return std::nullopt;
    std::optional<R> out;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, &f, &out](auto handler) {
          using H = decltype(handler);
          struct Op final : BlockingPool::Task {
            PeerPool& pool;
            F& f;
            std::optional<R>& out;
            H handler;
            Op(PeerPool& p, F& fn, std::optional<R>& o, H&& h)
                : pool(p), f(fn), out(o), handler(std::move(h)) {}
            void run() noexcept override {
              out.emplace(f());
              // Free before the caller resumes, so its next call finds room.
              pool.release();
              auto ex = boost::asio::get_associated_executor(handler);
              H h = std::move(handler);
              delete this;
              boost::asio::post(ex, std::move(h));
            }
            void drop() noexcept override { delete this; }
          };
          submit_admitted(new Op(*this, f, out, std::move(handler)));
        },
        boost::asio::use_awaitable);
    co_return std::move(out);
  }

  // Refuses new calls and drops the ones not yet started.
  void stop();

  // Gives back the slot of a call that has run (used by run()'s tasks).
  void release();

  std::size_t capacity() const { return max_; }
  // Calls admitted and not yet finished.
  std::size_t in_flight() const;

 private:
  // Takes one slot; false when all are taken (or after stop()). The task
  // then handed to submit_admitted gives it back with release() once it has
  // run; a dropped task's slot is given back by whoever drops it.
  bool admit();
  void submit_admitted(BlockingPool::Task* task);
  void work();

  const std::size_t max_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<BlockingPool::Task*> queue_;  // never longer than the idle threads
  std::size_t in_flight_ = 0;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;  // threads started but not yet waiting
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tarnwell::server
