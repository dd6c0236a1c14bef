#pragma once
// The pages a connector reads ahead, each a statement running on its own
// connection: at most a few are kept, oldest dropped first, and a call takes
// the one that is exactly its statement. Dropping an entry may wait for its
// statement, so that always happens outside the lock.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace tarnwell::database {

// Pages kept per connector; each holds a pooled connection.
inline constexpr std::size_t kReadAheadPages = 6;

template <class P>
class ReadAhead {
 public:
  // The entry for which match(entry) holds, taken out; null when none does.
  template <class Match>
  std::unique_ptr<P> take(Match&& match) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (match(**it)) {
        auto p = std::move(*it);
        entries_.erase(it);
        return p;
      }
    }
    return nullptr;
  }

  template <class Match>
  bool has(Match&& match) {
    std::lock_guard lock(mu_);
    for (const auto& p : entries_)
      if (match(*p)) return true;
    return false;
  }

  void keep(std::unique_ptr<P> p) {
    std::unique_ptr<P> oldest;
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(p));
    if (entries_.size() > kReadAheadPages) {
      oldest = std::move(entries_.front());
      entries_.pop_front();
    }
  }

  void clear() {
    std::list<std::unique_ptr<P>> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(entries_);
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  std::mutex mu_;
  std::list<std::unique_ptr<P>> entries_;
};

// A connection for a caller's own statement: one free now, else one that
// the pages read ahead give back once they are dropped (their statements
// end within their LIMIT), so that no call waits on reads nobody asked for.
template <class Pool, class P>
auto acquire_for_call(Pool& pool, ReadAhead<P>& ahead) -> decltype(pool.acquire()) {
  if (auto lease = pool.try_acquire()) return std::move(*lease);
  ahead.clear();
  return pool.acquire();
}

}  // namespace tarnwell::database
