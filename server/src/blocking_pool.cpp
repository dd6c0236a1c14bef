#include "blocking_pool.hpp"

#include <chrono>

namespace tarnwell::server {
namespace {
// How long a worker that just went idle keeps polling for its next task
// before it sleeps. Back-to-back requests of a busy client arrive well within
// this, so they avoid a futex wake-up; an idle pool still sleeps.
constexpr auto kSpin = std::chrono::microseconds(30);
// Submissions go to the most recently idle worker, so only the top of the
// idle stack is ever picked while the pool is busy: a worker stops polling
// once this many others have gone idle after it.
constexpr std::uint64_t kPollers = 2;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

BlockingPool::BlockingPool(std::size_t threads) {
  threads = std::max<std::size_t>(1, threads);
  workers_.reserve(threads);
  idle_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) w->thread = std::thread([this, p = w.get()] { work(*p); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) {
      w->task = nullptr;
      wake(*w);
    }
    idle_.clear();
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

void BlockingPool::stop() {
  std::deque<Task*> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropping_ = true;
    dropped.swap(queue_);
    for (Worker* w : idle_) {
      w->task = nullptr;
      wake(*w);
    }
    idle_.clear();
  }
  for (Task* t : dropped) t->drop();
}

void BlockingPool::submit(Task* task) {
  Worker* w = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      if (!idle_.empty()) {
        w = idle_.back();
        idle_.pop_back();
        w->task = task;
      } else {
        queue_.push_back(task);
        return;
      }
    }
  }
  if (w)
    wake(*w);
  else
    task->drop();
}

void BlockingPool::wake(Worker& w) {
  if (w.state.exchange(Worker::kWoken, std::memory_order_acq_rel) == Worker::kSleeping) w.sleep.release();
}

void BlockingPool::wait_for_wake(Worker& self) {
  // Poll a plain atomic: the semaphore's own try_acquire yields the CPU
  // between attempts, a system call each time.
  auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1;; ++i) {
    if (self.state.load(std::memory_order_acquire) == Worker::kWoken) return;
    cpu_relax();
    if (i % 16 == 0 && idle_pushes_.load(std::memory_order_relaxed) - self.idle_push >= kPollers) break;
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  int expected = Worker::kIdle;
  if (self.state.compare_exchange_strong(expected, Worker::kSleeping, std::memory_order_acq_rel))
    self.sleep.acquire();
}

void BlockingPool::work(Worker& self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Task* t = queue_.front();
      queue_.pop_front();
      lock.unlock();
      t->run();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    self.state.store(Worker::kIdle, std::memory_order_relaxed);
    self.idle_push = idle_pushes_.fetch_add(1, std::memory_order_relaxed) + 1;
    idle_.push_back(&self);
    lock.unlock();
    wait_for_wake(self);
    Task* t = std::exchange(self.task, nullptr);
    if (t) t->run();
    lock.lock();
  }
}

}  // namespace tarnwell::server
