// End-to-end scan benchmark: fills a 1,000,000-row, 10-column PostgreSQL
// table with planted personal data (the same on every run), starts the server
// binary, scans the table through start_scan and follows the event bus until
// scan-complete. Prints rows/s and findings/s from start_scan to
// scan-complete, the server's CPU time and peak memory (VmHWM), the latency
// of /health on a keep-alive connection while the scan runs (and idle, for
// comparison), and, in the same run, the time of
// `psql -c "COPY ... TO STDOUT" > /dev/null` over the same table.
//
// Run by hand against the test servers:
//   source scripts/test-servers; start_postgres
//   ./scripts/build && build/bench/bench_scan_e2e [runs]
//   stop_test_servers
// Settings: SCAN_BENCH_ROWS (default 1000000), SCAN_BENCH_CATEGORIES (a comma
// list of PII types the scan keeps; default every type), SCAN_BENCH_REUSE=1 keeps a
// table left by an earlier run with the right row count, SCAN_BENCH_KEEP=1
// leaves it in place afterwards. Extra TARNWELL_* variables in the
// environment are passed on to the server (for example
// TARNWELL_SERVER_SCAN_ROW_LIMIT); SCAN_BENCH_TASKSET pins the server
// (`taskset -c` list). The scan logs in as a role of its own that can read
// only this table, so other databases of the cluster add no work.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

const char* env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
std::string sh_out(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

const std::string kDb = "tw_scan_bench";
const std::string kTable = "scan_bench";
const std::string kRole = "tw_scan_bench_reader";
const std::string kRolePassword = "scan-bench-pw";

std::string psql(const std::string& db) {
  return "PGPASSWORD=" + quote(env("TARNWELL_TEST_PG_PASSWORD")) + " psql -X -q -v ON_ERROR_STOP=1 -h " +
         quote(env("TARNWELL_TEST_PG_HOST")) + " -p " + quote(env("TARNWELL_TEST_PG_PORT")) + " -U " +
         quote(env("TARNWELL_TEST_PG_USER")) + " -d " + quote(db);
}

// Ten columns; emails, phone numbers, IP addresses and card numbers at fixed
// strides, the rest ordinary text, numbers and times.
bool prepare_table(long rows) {
  if (*env("SCAN_BENCH_REUSE")) {
    auto n = sh_out(psql(kDb) + " -tA -c 'SELECT count(*) FROM " + kTable + "' 2>/dev/null");
    if (n == std::to_string(rows)) return true;
  }
  if (sh(psql("postgres") + " -c 'DROP DATABASE IF EXISTS " + kDb + " WITH (FORCE)' -c 'CREATE DATABASE " +
         kDb + "' >/dev/null") != 0)
    return false;
  std::string sql = "CREATE TABLE " + kTable +
                    " (id bigint PRIMARY KEY, full_name text, email text, phone text, city text, "
                    "amount numeric(12,2), created timestamptz, ip text, card text, note text);"
                    "INSERT INTO " +
                    kTable +
                    " SELECT g, 'Name ' || g,"
                    " CASE WHEN g % 2 = 0 THEN 'user' || g || '@example.com' ELSE 'none' END,"
                    " CASE WHEN g % 5 = 0 THEN '+1 202-555-' || lpad((g % 10000)::text, 4, '0') ELSE '' END,"
                    " (ARRAY['Berlin','Paris','Austin','Pune','Lagos'])[1 + g % 5],"
                    " (g % 100000) / 100.0,"
                    " TIMESTAMPTZ '2024-01-01 00:00:00+00' + g * INTERVAL '1 second',"
                    " CASE WHEN g % 10 = 0 THEN '10.' || (g / 65536 % 256) || '.' || (g / 256 % 256) || '.' "
                    "|| (g % 256) ELSE '' END,"
                    " CASE WHEN g % 25 = 0 THEN '4111 1111 1111 1111' ELSE '' END,"
                    " 'free text note number ' || g"
                    " FROM generate_series(1, " +
                    std::to_string(rows) + ") g;";
  std::ofstream(std::filesystem::temp_directory_path() / "tw_scan_bench.sql") << sql;
  return sh(psql(kDb) + " -f " +
            quote((std::filesystem::temp_directory_path() / "tw_scan_bench.sql").string()) +
            " -c 'VACUUM ANALYZE " + kTable + "' >/dev/null") == 0;
}

bool prepare_role() {
  std::string sql = "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '" + kRole +
                    "') THEN CREATE ROLE " + kRole + " LOGIN PASSWORD '" + kRolePassword +
                    "'; END IF; END $$;";
  return sh(psql(kDb) + " -c " + quote(sql) + " -c " + quote("GRANT SELECT ON " + kTable + " TO " + kRole) +
            " >/dev/null") == 0;
}

double copy_seconds() {
  auto t0 = Clock::now();
  if (sh(psql(kDb) + " -c " + quote("COPY " + kTable + " TO STDOUT") + " > /dev/null") != 0) return -1;
  return seconds_since(t0);
}

// ---- a small HTTP/1.1 client on one keep-alive connection ----

class Http {
 public:
  explicit Http(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Http() { ::close(fd_); }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;
  bool ok() const { return ok_; }

  bool send_request(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = {}) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) req += "x-tarnwell-token: " + token + "\r\n";
    if (method == "POST")
      req += "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  // Reads the head of a response; false on a closed connection.
  bool read_head(std::string& head) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    return true;
  }
  // One whole response with a content-length body.
  std::optional<std::string> request(const std::string& method, const std::string& path,
                                     const std::string& token, const std::string& body = {}) {
    std::string head;
    if (!send_request(method, path, token, body) || !read_head(head)) return std::nullopt;
    std::size_t len = 0;
    std::istringstream lines(head);
    for (std::string l; std::getline(lines, l);) {
      std::string lower;
      for (char c : l) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("content-length:")) len = std::strtoul(l.c_str() + 15, nullptr, 10);
    }
    while (buf_.size() < len)
      if (!fill()) return std::nullopt;
    std::string out = buf_.substr(0, len);
    buf_.erase(0, len);
    return out;
  }
  // Event frames of a chunked event stream as they arrive.
  std::optional<std::pair<std::string, json>> next_event(int timeout_ms) {
    for (;;) {
      decode_chunks();
      auto end = body_.find("\n\n");
      if (end != std::string::npos) {
        std::string frame = body_.substr(0, end);
        body_.erase(0, end + 2);
        std::string name, data;
        std::istringstream lines(frame);
        for (std::string l; std::getline(lines, l);) {
          if (l.starts_with("event: ")) name = l.substr(7);
          if (l.starts_with("data: ")) data += l.substr(6);
        }
        if (name.empty()) continue;
        return std::make_pair(name, json::parse(data, nullptr, false));
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0 || !fill()) return std::nullopt;
    }
  }

 private:
  bool fill() {
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  void decode_chunks() {
    for (;;) {
      auto line = buf_.find("\r\n");
      if (line == std::string::npos) return;
      std::size_t size = std::strtoul(buf_.substr(0, line).c_str(), nullptr, 16);
      if (buf_.size() < line + 2 + size + 2) return;
      body_.append(buf_, line + 2, size);
      buf_.erase(0, line + 2 + size + 2);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_, body_;
};

// ---- the server process ----

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

struct Server {
  pid_t pid = -1;
  int port = 0;
  std::filesystem::path dir;
  const std::string token = "scan-bench-token";

  bool start() {
    dir = std::filesystem::temp_directory_path() / ("tw-scan-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "data");
    port = free_port();
    std::vector<std::string> kv = {"PATH=/usr/bin:/bin",
                                   "HOME=" + dir.string(),
                                   "TARNWELL_DATA_DIR=" + (dir / "data").string(),
                                   "TARNWELL_SECRETS_KEY=scan-bench-secrets-key-0123456789",
                                   "TARNWELL_BIND=127.0.0.1:" + std::to_string(port),
                                   "TARNWELL_CONFIG=" + (dir / "absent.toml").string(),
                                   "TARNWELL_API_TOKEN=" + token,
                                   "TARNWELL_LOG=warn",
                                   "NO_COLOR=1"};
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      if (s.starts_with("TARNWELL_") && !s.starts_with("TARNWELL_TEST_")) kv.push_back(s);
    }
    std::string pin = env("SCAN_BENCH_TASKSET");
    pid = ::fork();
    if (pid == 0) {
      int out = ::open((dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> envp;
      for (auto& s : kv) envp.push_back(s.data());
      envp.push_back(nullptr);
      if (!pin.empty()) {
        std::string taskset = "/usr/bin/taskset";
        std::string c = "-c";
        std::string bin = TARNWELL_SERVER_BIN;
        char* argv[] = {taskset.data(), c.data(), pin.data(), bin.data(), nullptr};
        ::execve(taskset.c_str(), argv, envp.data());
      } else {
        char* argv[] = {const_cast<char*>(TARNWELL_SERVER_BIN), nullptr};
        ::execve(TARNWELL_SERVER_BIN, argv, envp.data());
      }
      ::_exit(127);
    }
    for (int i = 0; i < 600; ++i) {
      Http probe(port);
      if (probe.ok() && probe.request("GET", "/health", "")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A /proc/<pid>/status figure in kB.
  long status_kb(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(in, l);)
      if (l.starts_with(key + ":")) return std::strtol(l.c_str() + key.size() + 1, nullptr, 10);
    return -1;
  }
  // User plus system CPU seconds of the server so far.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    auto close = s.rfind(')');
    std::istringstream rest(s.substr(close + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i)
      if (i == 14 || i == 15) ticks += std::strtod(f.c_str(), nullptr);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  json invoke(const std::string& cmd, const json& args) const {
    Http c(port);
    auto r = c.request("POST", "/api/v1/invoke/" + cmd, token, args.dump());
    return r ? json::parse(*r, nullptr, false) : json();
  }
};

// ---- /health latency on one keep-alive connection ----

struct Latency {
  std::vector<double> ms;
  double pct(double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
  }
};

// Requests /health every millisecond until `stop`.
void probe_health(int port, const std::atomic<bool>& stop, Latency& out) {
  Http c(port);
  if (!c.ok()) return;
  while (!stop.load()) {
    auto t0 = Clock::now();
    if (!c.request("GET", "/health", "")) return;
    out.ms.push_back(seconds_since(t0) * 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct RunFigures {
  double scan_s = 0, detect_s = 0, copy_s = 0, cpu_s = 0;
  std::uint64_t findings = 0;
  long hwm_before_kb = 0, hwm_after_kb = 0;
  Latency idle, busy;
  std::string status;
};

bool run_once(long rows, RunFigures& f) {
  const double copy_before = copy_seconds();
  Server server;
  if (!server.start()) {
    std::fprintf(stderr, "server did not start; see its log in %s\n", server.dir.c_str());
    return false;
  }
  json saved =
      server.invoke("save_universal_connection", {{"connection",
                                                   {{"id", "bench"},
                                                    {"name", "bench"},
                                                    {"db_type", "postgresql"},
                                                    {"host", env("TARNWELL_TEST_PG_HOST")},
                                                    {"port", std::atoi(env("TARNWELL_TEST_PG_PORT"))},
                                                    {"database", kDb},
                                                    {"username", kRole},
                                                    {"password", kRolePassword},
                                                    {"ssl_mode", "disable"}}}});
  if (saved.value("success", false) != true) {
    std::fprintf(stderr, "save_universal_connection: %s\n", saved.dump().c_str());
    return false;
  }
  {
    std::atomic<bool> stop{false};
    std::thread t(probe_health, server.port, std::cref(stop), std::ref(f.idle));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop = true;
    t.join();
  }

  Http events(server.port);
  std::string head;
  if (!events.send_request("GET", "/api/v1/events", server.token) || !events.read_head(head)) return false;
  f.hwm_before_kb = server.status_kb("VmHWM");
  const double cpu0 = server.cpu_seconds();
  std::atomic<bool> stop{false};
  std::thread prober(probe_health, server.port, std::cref(stop), std::ref(f.busy));

  const auto t0 = Clock::now();
  json args = {{"hostIds", {"bench"}}};
  if (std::string cats = env("SCAN_BENCH_CATEGORIES"); !cats.empty()) {
    args["piiCategories"] = json::array();
    for (std::size_t pos = 0; pos <= cats.size();) {
      auto comma = cats.find(',', pos);
      if (comma == std::string::npos) comma = cats.size();
      if (comma > pos) args["piiCategories"].push_back(cats.substr(pos, comma - pos));
      pos = comma + 1;
    }
  }
  json started = server.invoke("start_scan", args);
  const std::string session =
      started.is_object() && started["data"].is_object() ? started["data"].value("id", "") : "";
  if (session.empty()) {
    std::fprintf(stderr, "start_scan: %s\n", started.dump().c_str());
    stop = true;
    prober.join();
    return false;
  }
  json done;
  while (done.is_null()) {
    auto e = events.next_event(600000);
    if (!e) break;
    if (e->second.value("session_id", "") != session) continue;
    // The one table's progress record follows its last page: reading and
    // detection are done, what remains is the writer's commit.
    if (e->first == "scan-progress" && f.detect_s == 0) f.detect_s = seconds_since(t0);
    if (e->first == "scan-complete") done = e->second;
  }
  f.scan_s = seconds_since(t0);
  f.cpu_s = server.cpu_seconds() - cpu0;
  stop = true;
  prober.join();
  f.hwm_after_kb = server.status_kb("VmHWM");
  if (done.is_null()) {
    std::fprintf(stderr, "no scan-complete; server log in %s\n", server.dir.c_str());
    return false;
  }
  f.findings = done.value("findings_count", 0ull);
  f.status = done.value("status", "");
  const double copy_after = copy_seconds();
  f.copy_s = std::min(copy_before, copy_after);
  (void)rows;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!*env("TARNWELL_TEST_PG_HOST")) {
    std::fprintf(stderr, "start the test servers first: source scripts/test-servers; start_postgres\n");
    return 2;
  }
  const long rows = *env("SCAN_BENCH_ROWS") ? std::atol(env("SCAN_BENCH_ROWS")) : 1000000;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  auto t0 = Clock::now();
  if (!prepare_table(rows) || !prepare_role()) {
    std::fprintf(stderr, "could not prepare the table\n");
    return 1;
  }
  std::printf("table %s.%s: %ld rows, 10 columns (ready in %.1f s)\n", kDb.c_str(), kTable.c_str(), rows,
              seconds_since(t0));
  (void)copy_seconds();  // warm the cache the same way for both sides
  int failures = 0;
  for (int i = 1; i <= runs; ++i) {
    RunFigures f;
    if (!run_once(rows, f)) {
      ++failures;
      continue;
    }
    std::printf(
        "run %d: scan %.2f s (%s) = %.0f rows/s, %llu findings = %.0f findings/s, server cpu %.2f s | "
        "COPY %.2f s | scan/COPY %.2f (target <= 3)\n"
        "       read+detect %.2f s (%.0f rows/s, /COPY %.2f), then %.2f s until the findings were "
        "committed\n",
        i, f.scan_s, f.status.c_str(), static_cast<double>(rows) / f.scan_s,
        static_cast<unsigned long long>(f.findings), static_cast<double>(f.findings) / f.scan_s, f.cpu_s,
        f.copy_s, f.scan_s / f.copy_s, f.detect_s, static_cast<double>(rows) / f.detect_s,
        f.detect_s / f.copy_s, f.scan_s - f.detect_s);
    std::printf(
        "       server VmHWM %.1f MB before the scan, %.1f MB after | /health p50 %.3f ms p99 %.3f ms max "
        "%.3f ms (%zu requests) during the scan; idle p50 %.3f ms p99 %.3f ms\n",
        f.hwm_before_kb / 1024.0, f.hwm_after_kb / 1024.0, f.busy.pct(0.50), f.busy.pct(0.99),
        f.busy.pct(1.0), f.busy.ms.size(), f.idle.pct(0.50), f.idle.pct(0.99));
    std::fflush(stdout);
  }
  if (!*env("SCAN_BENCH_KEEP"))
    sh(psql("postgres") + " -c 'DROP DATABASE IF EXISTS " + kDb + " WITH (FORCE)' -c 'DROP ROLE IF EXISTS " +
       kRole + "' >/dev/null");
  return failures ? 1 : 0;
}
