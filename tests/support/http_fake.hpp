#pragma once
// A fake of an outside HTTP service: a cpp-httplib server on a loopback port
// (plain or TLS) that records every request it receives and answers each
// from a script: queued replies first, then the responder. A reply may wait
// before it is sent, or drop the connection after its head.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tarnwell::test_support {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;    // target before "?"
  std::string query;   // target after "?", empty when none
  // Lower-case names; a repeated header keeps every value.
  std::multimap<std::string, std::string> headers;
  std::string body;

  // The first value of a header (name in any case), or nothing.
  std::optional<std::string> header(const std::string& name) const;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  // Sends the head with the body's length, then closes without the body.
  bool drop_body = false;
  // Sends the body chunked (no length in the head), in pieces of 64 KiB.
  bool chunked = false;
  std::vector<std::pair<std::string, std::string>> headers;

  static FakeReply json(std::string body, int status = 200) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

class HttpFake {
 public:
  using Responder = std::function<FakeReply(const FakeRequest&)>;

  // Plain HTTP on 127.0.0.1.
  HttpFake();
  // Plain HTTP on a given loopback address and port; bound() says whether the
  // address could be taken.
  HttpFake(std::string host, std::uint16_t port);
  // TLS with the given PEM certificate chain and key files.
  HttpFake(const std::string& cert_file, const std::string& key_file);
  ~HttpFake();
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  std::uint16_t port() const { return port_; }
  bool bound() const { return port_ != 0; }
  const std::string& host() const { return host_; }
  // "http://{host}:{port}".
  std::string base_url() const;

  // Answers requests not served from the queue (default: 404 with "{}").
  void respond(Responder responder);
  // Serves the next request, whatever its path.
  void enqueue(FakeReply reply);

  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();

 private:
  void start(int port = 0);
  FakeReply answer(const FakeRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_ = "127.0.0.1";
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;
  std::deque<FakeReply> queue_;
  Responder responder_;
};

// A loopback listener that accepts connections and closes each at once,
// without reading or answering: the peer sees the connection dropped.
class DroppingListener {
 public:
  DroppingListener();
  ~DroppingListener();
  DroppingListener(const DroppingListener&) = delete;
  DroppingListener& operator=(const DroppingListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tarnwell::test_support
