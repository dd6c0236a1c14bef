#pragma once
// A bounded multi-producer, multi-consumer broadcast channel. Every receiver
// sees each message sent after it subscribed; the channel keeps at most
// `capacity` messages, so a receiver that falls further behind loses the
// oldest ones and learns that it lagged. Sending never waits and fails when
// no receiver exists. The channel closes when the last Sender is released;
// receivers then drain what is buffered and see Closed.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace tarnwell::server {

template <class T>
class Broadcast {
  struct Core {
    explicit Core(std::size_t cap) : capacity(cap) {}
    std::mutex mu;
    std::size_t capacity;
    std::deque<T> buffer;  // messages with sequence numbers [head_seq, next_seq)
    std::uint64_t head_seq = 0;
    std::uint64_t next_seq = 0;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    bool closed = false;
    std::uint64_t next_waker_id = 0;
    std::unordered_map<std::uint64_t, std::function<void()>> wakers;

    void wake_all(std::unique_lock<std::mutex>& lock) {
      auto w = std::move(wakers);
      wakers.clear();
      lock.unlock();
      for (auto& [id, f] : w) f();
    }
  };

 public:
  class Receiver;

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) { attach(); }
    Sender(const Sender& o) : core_(o.core_) { attach(); }
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(Sender o) {
      std::swap(core_, o.core_);
      return *this;
    }
    ~Sender() { release(); }

    // Returns the number of receivers that will see the message; 0 means
    // nobody listened and the message was dropped.
    std::size_t send(T value) const {
      if (!core_) return 0;
      std::unique_lock lock(core_->mu);
      if (core_->receivers == 0) return 0;
      core_->buffer.push_back(std::move(value));
      ++core_->next_seq;
      while (core_->buffer.size() > core_->capacity) {
        core_->buffer.pop_front();
        ++core_->head_seq;
      }
      std::size_t n = core_->receivers;
      core_->wake_all(lock);
      return n;
    }

    Receiver subscribe() const { return Receiver(core_); }
    std::size_t receiver_count() const {
      std::lock_guard lock(core_->mu);
      return core_->receivers;
    }
    bool same_channel(const Sender& o) const { return core_ == o.core_; }

   private:
    void attach() {
      if (!core_) return;
      std::lock_guard lock(core_->mu);
      ++core_->senders;
    }
    void release() {
      if (!core_) return;
      std::unique_lock lock(core_->mu);
      if (--core_->senders == 0) {
        core_->closed = true;
        core_->wake_all(lock);
      }
      core_.reset();
    }
    std::shared_ptr<Core> core_;
  };

  enum class RecvStatus { Message, Lagged, Empty, Closed };
  struct RecvResult {
    RecvStatus status;
    std::optional<T> value;
    std::uint64_t skipped = 0;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {
      std::lock_guard lock(core_->mu);
      ++core_->receivers;
      cursor_ = core_->next_seq;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)), cursor_(o.cursor_), waker_(o.waker_) {
      o.waker_.reset();
    }
    ~Receiver() {
      if (!core_) return;
      std::lock_guard lock(core_->mu);
      --core_->receivers;
      if (waker_) core_->wakers.erase(*waker_);
    }

    // Takes the next message without waiting. When nothing is ready and
    // `on_ready` is given, it is registered (under the channel lock, so no
    // send can slip between the check and the registration) and called once
    // from the sending thread when a message arrives or the channel closes.
    RecvResult try_recv(std::function<void()> on_ready = {}) {
      std::lock_guard lock(core_->mu);
      if (waker_) {
        core_->wakers.erase(*waker_);
        waker_.reset();
      }
      if (cursor_ < core_->head_seq) {
        std::uint64_t skipped = core_->head_seq - cursor_;
        cursor_ = core_->head_seq;
        return {RecvStatus::Lagged, std::nullopt, skipped};
      }
      if (cursor_ < core_->next_seq) {
        T v = core_->buffer[static_cast<std::size_t>(cursor_ - core_->head_seq)];
        ++cursor_;
        return {RecvStatus::Message, std::move(v), 0};
      }
      if (core_->closed) return {RecvStatus::Closed, std::nullopt, 0};
      if (on_ready) {
        waker_ = core_->next_waker_id++;
        core_->wakers.emplace(*waker_, std::move(on_ready));
      }
      return {RecvStatus::Empty, std::nullopt, 0};
    }

   private:
    std::shared_ptr<Core> core_;
    std::uint64_t cursor_ = 0;
    std::optional<std::uint64_t> waker_;
  };

  // Creates a channel and returns its first sending handle (no receiver yet).
  static Sender create(std::size_t capacity) {
    return Sender(std::make_shared<Core>(capacity == 0 ? 1 : capacity));
  }
};

}  // namespace tarnwell::server
