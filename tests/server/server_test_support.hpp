#pragma once
// Helpers shared by the server unit tests: a store stand-in, an environment
// override that restores itself, and a way to drive a Handler to completion.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "blocking_pool.hpp"
#include "http/service.hpp"
#include "state.hpp"
#include "store_port.hpp"

namespace tarnwell::server::testing {

class FakeStore final : public StorePort {
 public:
  explicit FakeStore(std::string path = "/data/tarnwell.db", bool healthy = true)
      : path_(std::move(path)), healthy_(healthy) {}
  std::string path() const override { return path_; }
  Status probe() override {
    if (healthy_) return {};
    return Err{std::string("database is locked")};
  }

 private:
  std::string path_;
  bool healthy_;
};

// Sets (or unsets, with nullopt) a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::shared_ptr<AppState> make_state(std::string token = "secret-token", bool healthy = true) {
  return std::make_shared<AppState>(
      std::move(token), nullptr, std::make_unique<FakeStore>("/data/tarnwell.db", healthy), AppStateOptions{});
}

inline boost::asio::awaitable<http::Response> drive(const http::Handler* h, http::Request req) {
  co_return co_await (*h)(req);
}

// Runs the handler on a strand of a private io_context until it answers.
// A streamed body is left unread.
inline http::Response run(const http::Handler& h, http::Request req) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(boost::asio::make_strand(ioc), drive(&h, std::move(req)),
                                   boost::asio::use_future);
  ioc.run();
  return fut.get();
}

inline http::Request request(std::string method, std::string target, http::Headers headers = {},
                             std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  r.has_query = q != std::string::npos;
  if (r.has_query) r.query = target.substr(q + 1);
  r.version = "HTTP/1.1";
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

inline std::string header(const http::Response& r, std::string_view name) {
  const std::string* v = http::find_header(r.headers, name);
  return v ? *v : std::string("<absent>");
}

}  // namespace tarnwell::server::testing
