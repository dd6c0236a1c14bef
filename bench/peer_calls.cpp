// Store commands while model-service calls hang: the real server, a fake
// Ollama service on loopback that answers each request after a delay, and
// many `test_llm_connection` calls held by it at once. Meanwhile one client
// loops `get_llm_config` and `get_scan_sessions`; their latencies are
// compared with the same loop on the same server with no provider call
// open, measured in the same run.
//
//   bench_peer_calls [concurrent calls, default 64] [provider delay in
//   seconds, default 8] [runs, default 3]
//
// Prints, per run, the p50 and p95 of both commands idle and under load and
// the ratio of the loaded p95 to the idle one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;
using nlohmann::json;

int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one HTTP/1.1 response with a Content-Length; returns its body.
bool read_response(int fd, std::string& buf, std::string& body) {
  for (;;) {
    std::size_t head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = buf.substr(0, head_end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t at = head.find("content-length:");
      std::size_t len = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10);
      if (buf.size() >= head_end + 4 + len) {
        body = buf.substr(head_end + 4, len);
        buf.erase(0, head_end + 4 + len);
        return true;
      }
    }
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

bool send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string invoke_request(const std::string& cmd, const std::string& body) {
  return "POST /api/v1/invoke/" + cmd +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-tarnwell-token: bench-token\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The fake model service: reads each request, waits, then answers as Ollama
// does with no findings.
struct SlowProvider {
  int port = 0;
  int fd = -1;
  std::chrono::milliseconds delay;
  std::atomic<bool> stop{false};
  std::atomic<int> open_requests{0};
  std::thread acceptor;

  explicit SlowProvider(std::chrono::milliseconds d) : delay(d) {
    fd = listen_loopback(port);
    acceptor = std::thread([this] {
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        std::thread([this, c] { serve(c); }).detach();
      }
    });
  }
  ~SlowProvider() {
    stop = true;
    acceptor.join();
    ::close(fd);
  }
  void serve(int c) {
    std::string buf;
    for (;;) {
      std::size_t head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = buf.substr(0, head_end);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::size_t at = head.find("content-length:");
        std::size_t len = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10);
        if (buf.size() >= head_end + 4 + len) break;
      }
      char tmp[16384];
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    ++open_requests;
    auto until = Clock::now() + delay;
    while (!stop && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string body = json{{"response", R"({"findings":[],"success":true})"}, {"done", true}}.dump();
    send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    --open_requests;
    ::close(c);
  }
};

struct Server {
  std::filesystem::path dir;
  int port = 0;
  pid_t pid = -1;

  Server() {
    dir = std::filesystem::temp_directory_path() / ("tw-bench-peer-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "data");
    int probe = listen_loopback(port);
    ::close(probe);
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", dir.string()},
        {"TARNWELL_DATA_DIR", (dir / "data").string()},
        {"TARNWELL_SECRETS_KEY", "bench-peer-calls-key-0123456789abcdef"},
        {"TARNWELL_BIND", "127.0.0.1:" + std::to_string(port)},
        {"TARNWELL_CONFIG", (dir / "absent.toml").string()},
        {"TARNWELL_API_TOKEN", "bench-token"},
        {"NO_COLOR", "1"},
    };
    for (const char* passed : {"TARNWELL_PEER_THREADS", "TARNWELL_WORKER_THREADS"})
      if (const char* v = std::getenv(passed)) env[passed] = v;
    pid = ::fork();
    if (pid == 0) {
      std::vector<std::string> kv;
      for (auto& [k, v] : env) kv.push_back(k + "=" + v);
      std::vector<char*> envp;
      for (auto& s : kv) envp.push_back(s.data());
      envp.push_back(nullptr);
      std::FILE* out = std::freopen((dir / "server.log").c_str(), "w", stdout);
      (void)out;
      char* argv[] = {const_cast<char*>(TARNWELL_SERVER_BIN), nullptr};
      ::execve(TARNWELL_SERVER_BIN, argv, envp.data());
      ::_exit(127);
    }
    for (int i = 0; i < 600; ++i) {
      int fd = connect_loopback(port);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "server did not start\n");
    std::exit(1);
  }
  ~Server() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

struct Latencies {
  std::vector<double> ms;
  double pct(double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    std::size_t i = std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())));
    return ms[i];
  }
};

// Loops both commands on one kept-alive connection for `span`.
std::map<std::string, Latencies> measure(int port, std::chrono::milliseconds span) {
  std::map<std::string, Latencies> out;
  int fd = connect_loopback(port);
  std::string buf, body;
  auto end = Clock::now() + span;
  while (Clock::now() < end) {
    for (const char* cmd : {"get_llm_config", "get_scan_sessions"}) {
      auto t0 = Clock::now();
      if (!send_all(fd, invoke_request(cmd, "{}")) || !read_response(fd, buf, body)) {
        std::fprintf(stderr, "%s failed\n", cmd);
        std::exit(1);
      }
      if (body.find("\"success\":true") == std::string::npos) {
        std::fprintf(stderr, "%s: %s\n", cmd, body.c_str());
        std::exit(1);
      }
      out[cmd].ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 64;
  const int delay_s = argc > 2 ? std::atoi(argv[2]) : 8;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  SlowProvider provider{std::chrono::seconds(delay_s)};
  Server server;
  const std::string test_body = json{
      {"provider",
       {{"type", "ollama"},
        {"endpoint", "http://127.0.0.1:" + std::to_string(provider.port)},
        {"model", "llama3"},
        {"temperature", 0.0}}},
      {"max_tokens", 16},
      {"timeout_seconds", delay_s + 30},
      {"enable_cache", false},
      {"batch_size", 1}}.dump();
  std::printf("%d concurrent provider calls answered after %d s; %d runs\n", calls, delay_s, runs);
  for (int run = 1; run <= runs; ++run) {
    auto idle = measure(server.port, std::chrono::seconds(2));

    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> held;
    for (int i = 0; i < calls; ++i)
      held.emplace_back([&] {
        int fd = connect_loopback(server.port);
        std::string buf, body;
        if (fd >= 0 && send_all(fd, invoke_request("test_llm_connection", test_body)) &&
            read_response(fd, buf, body)) {
          if (body.find("Connection successful") != std::string::npos) ++ok;
          if (body.find("too many requests in progress") != std::string::npos) ++refused;
        }
        if (fd >= 0) ::close(fd);
      });
    // Measure while every call is held by the provider.
    // (At most a moment: a server that queues some of them is measured too.)
    auto wait_until = Clock::now() + std::chrono::milliseconds(std::min(2000, delay_s * 250));
    while (provider.open_requests < calls && Clock::now() < wait_until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int open_at_start = provider.open_requests;
    auto loaded = measure(server.port, std::chrono::milliseconds(std::max(1000, delay_s * 1000 - 2500)));
    const int open_at_end = provider.open_requests;
    for (auto& t : held) t.join();

    for (const char* cmd : {"get_llm_config", "get_scan_sessions"}) {
      double idle95 = idle[cmd].pct(0.95), load95 = loaded[cmd].pct(0.95);
      std::printf(
          "run %d %-18s idle p50 %7.2f ms p95 %7.2f ms | loaded p50 %7.2f ms p95 %7.2f ms (n=%zu) | "
          "loaded/idle p95 %.2fx\n",
          run, cmd, idle[cmd].pct(0.5), idle95, loaded[cmd].pct(0.5), load95, loaded[cmd].ms.size(),
          idle95 > 0 ? load95 / idle95 : 0.0);
      std::printf("run %d %-18s loaded p95 %s the 50 ms target\n", run, cmd,
                  load95 <= 50.0 ? "meets" : "misses");
    }
    std::printf(
        "run %d provider calls open while measuring: %d at start, %d at end; %d succeeded, %d refused\n", run,
        open_at_start, open_at_end, ok.load(), refused.load());
  }
  return 0;
}
