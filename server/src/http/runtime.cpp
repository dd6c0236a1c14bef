#include "http/runtime.hpp"

#include <algorithm>

namespace tarnwell::server::http {

NetworkRuntime::NetworkRuntime(std::size_t threads) {
  threads = std::max<std::size_t>(1, threads);
  contexts_.reserve(threads);
  guards_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    // A hint of 1 tells Asio that one thread runs the context, so work posted
    // from that thread skips the shared queue.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
}

NetworkRuntime::~NetworkRuntime() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

std::vector<boost::asio::io_context*> NetworkRuntime::contexts() const {
  std::vector<boost::asio::io_context*> out;
  out.reserve(contexts_.size());
  for (const auto& c : contexts_) out.push_back(c.get());
  return out;
}

void NetworkRuntime::run() {
  for (std::size_t i = 1; i < contexts_.size(); ++i)
    threads_.emplace_back([c = contexts_[i].get()] { c->run(); });
  contexts_[0]->run();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void NetworkRuntime::stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  for (auto& g : guards_) g.reset();
  for (auto& c : contexts_) c->stop();
}

}  // namespace tarnwell::server::http
