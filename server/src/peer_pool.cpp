#include "peer_pool.hpp"

#include "util/env.hpp"

namespace tarnwell::server {

std::size_t default_peer_threads() {
  return static_cast<std::size_t>(util::env_unsigned_or("TARNWELL_PEER_THREADS", 64, 1));
}

PeerPool::PeerPool(std::size_t max_calls) : max_(std::max<std::size_t>(1, max_calls)) {}

PeerPool::~PeerPool() {
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

bool PeerPool::admit() {
  std::lock_guard lock(mu_);
  if (stopping_ || in_flight_ >= max_) return false;
  ++in_flight_;
  return true;
}

void PeerPool::submit_admitted(BlockingPool::Task* task) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(task);
      // Every admitted call has a thread of its own: start one when the
      // idle ones are already spoken for.
      if (idle_ + starting_ >= queue_.size()) {
        ready_.notify_one();
      } else {
        ++starting_;
        threads_.emplace_back([this] { work(); });
      }
      return;
    }
    --in_flight_;
  }
  task->drop();
}

void PeerPool::stop() {
  std::deque<BlockingPool::Task*> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    in_flight_ -= dropped.size();
  }
  ready_.notify_all();
  for (auto* t : dropped) t->drop();
}

void PeerPool::release() {
  std::lock_guard lock(mu_);
  --in_flight_;
}

std::size_t PeerPool::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

void PeerPool::work() {
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping
    BlockingPool::Task* t = queue_.front();
    queue_.pop_front();
    lock.unlock();
    t->run();
    lock.lock();
  }
}

}  // namespace tarnwell::server
