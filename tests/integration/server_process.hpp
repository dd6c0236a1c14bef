#pragma once
// Starts the real server binary on a free loopback port with a temporary data
// directory, and drives it with curl.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace tarnwell::integration {

inline int free_port() { return test_support::unused_loopback_port(); }

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

struct CurlResult {
  int status = 0;
  std::string headers;  // raw header block(s)
  std::string body;
  bool has_header(const std::string& lower_line_prefix) const {
    std::istringstream in(headers);
    std::string line;
    while (std::getline(in, line)) {
      std::string l;
      for (char c : line) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (l.starts_with(lower_line_prefix)) return true;
    }
    return false;
  }
  std::string header(const std::string& lower_name) const {
    std::istringstream in(headers);
    std::string line;
    while (std::getline(in, line)) {
      std::string l;
      for (char c : line) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (l.starts_with(lower_name + ":")) {
        std::string v = line.substr(lower_name.size() + 1);
        while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
        return v;
      }
    }
    return "<absent>";
  }
};

class ServerProcess {
 public:
  explicit ServerProcess(std::map<std::string, std::string> env = {}, bool wait_ready = true) {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("tw-it-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_ / "data");
    port_ = free_port();
    std::map<std::string, std::string> e = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", dir_.string()},
        {"TARNWELL_DATA_DIR", (dir_ / "data").string()},
        {"TARNWELL_SECRETS_KEY", "integration-test-key-0123456789abcdef"},
        {"TARNWELL_BIND", "127.0.0.1:" + std::to_string(port_)},
        {"TARNWELL_CONFIG", (dir_ / "absent.toml").string()},
        {"TARNWELL_API_TOKEN", token_},
        {"NO_COLOR", "1"},
    };
    for (auto& [k, v] : env) e[k] = v;
    for (auto it = e.begin(); it != e.end();) it = it->second == "<unset>" ? e.erase(it) : std::next(it);
    if (e.contains("TARNWELL_API_TOKEN")) token_ = e["TARNWELL_API_TOKEN"];
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<std::string> kv;
      for (auto& [k, v] : e) kv.push_back(k + "=" + v);
      std::vector<char*> envp;
      for (auto& s : kv) envp.push_back(s.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(TARNWELL_SERVER_BIN), nullptr};
      ::execve(TARNWELL_SERVER_BIN, argv, envp.data());
      ::_exit(127);
    }
    if (wait_ready) wait_for_port();
  }

  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void wait_for_port() {
    for (int i = 0; i < 600; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (ok) return;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        exit_status_ = status;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Sends a signal and waits for the process; returns the wait status.
  int stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    return wait_exit();
  }
  int wait_exit() {
    if (!exited_) {
      ::waitpid(pid_, &exit_status_, 0);
      exited_ = true;
    }
    return exit_status_;
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& token() const { return token_; }
  int port() const { return port_; }
  std::string stdout_text() const { return slurp(dir_ / "stdout"); }
  std::string stderr_text() const { return slurp(dir_ / "stderr"); }
  const std::filesystem::path& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // Runs curl with the given arguments against this server.
  CurlResult curl(const std::vector<std::string>& args) const {
    auto hdr = dir_ / ("h" + std::to_string(seq_));
    auto body = dir_ / ("b" + std::to_string(seq_++));
    std::string cmd = "curl -s -m 20 -o " + shell_quote(body.string()) + " -D " + shell_quote(hdr.string()) +
                      " -w '%{http_code}'";
    for (const auto& a : args) cmd += " " + shell_quote(a);
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string code;
    char buf[64];
    while (p && std::fgets(buf, sizeof buf, p)) code += buf;
    if (p) ::pclose(p);
    CurlResult r;
    r.status = std::atoi(code.c_str());
    r.headers = slurp(hdr);
    r.body = slurp(body);
    return r;
  }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_status_ = 0;
  std::string token_ = "it-token-5f0c";
  mutable int seq_ = 0;
};

// Runs a shell command and returns its exit status and standard output.
inline std::pair<int, std::string> run_shell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = p ? ::pclose(p) : -1;
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

}  // namespace tarnwell::integration
