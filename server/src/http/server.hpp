#pragma once
// The listener: one TCP port serving HTTP/1.1 and, for connections that open
// with the HTTP/2 client preface, HTTP/2 without TLS. Both feed one Handler.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/service.hpp"
#include "util/result.hpp"

namespace tarnwell::server::http {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class Connection;

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& ioc, Handler service);
  ~HttpServer();

  // Binds with address reuse and the system's maximum backlog.
  Status bind(const boost::asio::ip::tcp::endpoint& endpoint);
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Must run on a strand. Accepts until drain() is called, then waits for open connections to
  // close; those still open after `grace` are closed. Completes when every
  // connection is gone.
  boost::asio::awaitable<Status> serve(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Stops accepting and asks every connection to finish and close.
  void drain();

  std::size_t open_connections() const;

  // Internal: connections register and unregister themselves.
  std::uint64_t attach(std::shared_ptr<Connection> c);
  void detach(std::uint64_t id);

 private:
  boost::asio::awaitable<void> accept_loop();

  boost::asio::io_context& ioc_;
  Handler service_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections_;
  bool draining_ = false;
  std::shared_ptr<boost::asio::steady_timer> drain_timer_;
};

}  // namespace tarnwell::server::http
