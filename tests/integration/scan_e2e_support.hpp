#pragma once
// What the end-to-end scan tests share: commands over HTTP, one session's
// event stream read from a plain socket, the walk over a session's findings
// by cursor, the comparison with what a fixture planted, and small admin
// clients that build fixtures in the test PostgreSQL and MariaDB.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <poll.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "server_process.hpp"
#include "support/stop_and_join.hpp"

namespace tarnwell::integration {

using nlohmann::json;
using test_support::StopAndJoin;

// ---- commands ----

inline json invoke(const ServerProcess& server, const std::string& cmd, const json& args) {
  auto r = server.curl({"-H", "x-tarnwell-token: " + server.token(), "-H", "content-type: application/json",
                        "--data", args.dump(), server.url("/api/v1/invoke/" + cmd)});
  EXPECT_EQ(r.status, 200) << cmd << ": " << r.body;
  json env = json::parse(r.body, nullptr, false);
  EXPECT_TRUE(env.is_object()) << cmd << ": " << r.body;
  return env;
}

// The data of a command that must succeed.
inline json call(const ServerProcess& server, const std::string& cmd, const json& args) {
  json env = invoke(server, cmd, args);
  EXPECT_EQ(env.value("success", false), true) << cmd << ": " << env.dump();
  return env.is_object() && env.contains("data") ? env["data"] : json();
}

// ---- a session's event stream ----

struct SseEvent {
  std::string name;
  json data;
  std::string text;  // the data as sent
};

// GET /api/v1/events?session=... (the global stream when the session is
// empty) over HTTP/1.1 on a socket of its own. The
// server subscribes before it writes the response head, so once `open`
// returns true every later event of the session reaches this stream.
class SessionEvents {
 public:
  SessionEvents(const ServerProcess& server, std::string session)
      : port_(server.port()), token_(server.token()), session_(std::move(session)) {}
  ~SessionEvents() {
    if (fd_ >= 0) ::close(fd_);
  }
  SessionEvents(const SessionEvents&) = delete;
  SessionEvents& operator=(const SessionEvents&) = delete;

  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    std::string req =
        "GET /api/v1/events" + (session_.empty() ? std::string() : "?session=" + session_) +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nx-tarnwell-token: " + token_ +
        "\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::size_t end;
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return false;
    head_ = raw_.substr(0, end);
    raw_.erase(0, end + 4);
    return head_.starts_with("HTTP/1.1 200");
  }
  const std::string& head() const { return head_; }

  // Reads until an event satisfies `want` and returns it. `guard` only ends a
  // test whose server never sends the event.
  std::optional<SseEvent> wait_for(const std::function<bool(const SseEvent&)>& want,
                                   std::chrono::seconds guard = std::chrono::seconds(300)) {
    auto deadline = std::chrono::steady_clock::now() + guard;
    for (;;) {
      while (next_ < seen_.size()) {
        const auto& e = seen_[next_++];
        if (want(e)) return e;
      }
      if (!fill(deadline)) return std::nullopt;
      decode();
    }
  }
  std::optional<SseEvent> wait_for_event(const std::string& name) {
    return wait_for([&](const SseEvent& e) { return e.name == name; });
  }
  const std::vector<SseEvent>& seen() const { return seen_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
      if (r < 0) return false;
      if (r == 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      raw_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  // Chunked transfer coding, then event frames separated by a blank line.
  void decode() {
    for (;;) {
      auto line = raw_.find("\r\n");
      if (line == std::string::npos) break;
      std::size_t size = std::strtoul(raw_.substr(0, line).c_str(), nullptr, 16);
      if (raw_.size() < line + 2 + size + 2) break;
      body_.append(raw_, line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
    }
    std::size_t end;
    while ((end = body_.find("\n\n")) != std::string::npos) {
      std::string frame = body_.substr(0, end);
      body_.erase(0, end + 2);
      SseEvent e;
      std::string data;
      std::size_t pos = 0;
      while (pos <= frame.size()) {
        auto nl = frame.find('\n', pos);
        std::string l = frame.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (l.starts_with("event: ")) e.name = l.substr(7);
        if (l.starts_with("data: ")) data += l.substr(6);
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
      if (e.name.empty()) continue;  // keep-alive comment
      e.data = json::parse(data, nullptr, false);
      e.text = std::move(data);
      seen_.push_back(std::move(e));
    }
  }

  int port_;
  std::string token_, session_;
  int fd_ = -1;
  std::string raw_, body_, head_;
  std::vector<SseEvent> seen_;
  std::size_t next_ = 0;
};

// ---- the findings of a session ----

// Every finding of the session: the first page by number, then by cursor
// until an empty page. Checks the paging contract on the way: pages go on in
// the order the findings were stored, so none is listed twice.
inline std::vector<json> all_findings(const ServerProcess& server, const std::string& session,
                                      int page_size) {
  std::vector<json> items;
  json first =
      call(server, "get_scan_results", {{"sessionId", session}, {"pageSize", page_size}, {"page", 1}});
  for (auto& it : first["items"]) items.push_back(it);
  json cursor = first["next_cursor"];
  std::int64_t total = first["total"].get<std::int64_t>();
  while (!cursor.is_null()) {
    json page = call(server, "get_scan_results",
                     {{"sessionId", session}, {"pageSize", page_size}, {"cursor", cursor}});
    EXPECT_EQ(page["limit"], page_size);
    EXPECT_LE(page["items"].size(), static_cast<std::size_t>(page_size));
    for (auto& it : page["items"]) {
      EXPECT_NE(it["id"], cursor) << "the cursor's own finding again";
      items.push_back(it);
    }
    if (page["items"].empty()) {
      EXPECT_TRUE(page["next_cursor"].is_null()) << page.dump();
    }
    cursor = page["next_cursor"];
    if (items.size() > static_cast<std::size_t>(total) + static_cast<std::size_t>(page_size)) break;
  }
  EXPECT_EQ(items.size(), static_cast<std::size_t>(total)) << "cursor walk and page total disagree";
  std::set<std::string> ids;
  for (std::size_t i = 0; i < items.size(); ++i)
    EXPECT_TRUE(ids.insert(items[i]["id"].get<std::string>()).second) << "listed twice, at " << i;
  return items;
}

// (table, column, value) of each finding or planted value.
using Place = std::tuple<std::string, std::string, std::string>;
using Places = std::multiset<Place>;

inline Places places_of(const std::vector<json>& items, const std::string& database) {
  Places out;
  for (const auto& it : items)
    if (it["database_name"] == database)
      out.insert({it["table_name"].get<std::string>(), it["column_name"].get<std::string>(),
                  it["matched_value"].get<std::string>()});
  return out;
}

inline std::string show(const Place& p) {
  return std::get<0>(p) + "." + std::get<1>(p) + "=" + std::get<2>(p);
}

// Empty when `found` is `planted` exactly; else what is missing, repeated or
// unexpected (the first few of each).
inline std::string difference(const Places& planted, const Places& found) {
  std::string missing, extra;
  int nm = 0, ne = 0;
  std::set<Place> keys(planted.begin(), planted.end());
  keys.insert(found.begin(), found.end());
  for (const auto& k : keys) {
    auto want = planted.count(k), got = found.count(k);
    if (got < want && nm++ < 10) missing += " " + show(k) + (got ? " (" + std::to_string(got) + "x)" : "");
    if (got > want && ne++ < 10) extra += " " + show(k) + " (" + std::to_string(got) + "x)";
  }
  if (!nm && !ne) return {};
  return std::to_string(nm) + " missing:" + missing + "; " + std::to_string(ne) +
         " unexpected or repeated:" + extra;
}

// ---- the test database servers ----

struct DbServer {
  std::string host;
  int port = 0;
  std::string user, password;
};

// The server that scripts/test (or scripts/test-servers) started. A test
// that has none fails: it must not pass without having scanned.
inline std::optional<DbServer> db_server(const std::string& prefix) {
  auto get = [&](const char* k) -> const char* { return std::getenv((prefix + k).c_str()); };
  if (!get("HOST") || !get("PORT") || !get("USER") || !get("PASSWORD")) return std::nullopt;
  return DbServer{get("HOST"), std::atoi(get("PORT")), get("USER"), get("PASSWORD")};
}
inline constexpr const char* kNoServer =
    " variables are not set: start the servers with `source scripts/test-servers; start_postgres; "
    "start_mariadb` (scripts/test does this)";

// One libpq session; `exec` answers the error text, empty on success.
class PgAdmin {
 public:
  PgAdmin(const DbServer& s, const std::string& db) {
    const std::string port = std::to_string(s.port);
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* vals[] = {s.host.c_str(),     port.c_str(), s.user.c_str(),
                          s.password.c_str(), db.c_str(),   nullptr};
    c_ = PQconnectdbParams(keys, vals, 0);
    PQsetNoticeProcessor(
        c_, [](void*, const char*) {}, nullptr);
  }
  ~PgAdmin() { PQfinish(c_); }
  PgAdmin(const PgAdmin&) = delete;
  PgAdmin& operator=(const PgAdmin&) = delete;
  bool ok() const { return PQstatus(c_) == CONNECTION_OK; }
  std::string error() const { return PQerrorMessage(c_); }
  std::string exec(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    const auto st = PQresultStatus(r);
    std::string err = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ? "" : PQresultErrorMessage(r);
    PQclear(r);
    return err.empty() ? err : err + " in: " + sql.substr(0, 200);
  }

 private:
  PGconn* c_;
};

class MyAdmin {
 public:
  explicit MyAdmin(const DbServer& s) {
    db_ = mysql_init(nullptr);
    ok_ = mysql_real_connect(db_, s.host.c_str(), s.user.c_str(), s.password.c_str(), nullptr,
                             static_cast<unsigned>(s.port), nullptr, CLIENT_MULTI_STATEMENTS) != nullptr;
  }
  ~MyAdmin() { mysql_close(db_); }
  MyAdmin(const MyAdmin&) = delete;
  MyAdmin& operator=(const MyAdmin&) = delete;
  bool ok() const { return ok_; }
  std::string error() const { return mysql_error(db_); }
  std::string exec(const std::string& sql) {
    if (mysql_query(db_, sql.c_str()) != 0) return error() + " in: " + sql.substr(0, 200);
    do {
      if (MYSQL_RES* r = mysql_store_result(db_)) mysql_free_result(r);
    } while (mysql_next_result(db_) == 0);
    if (mysql_errno(db_) != 0) return error() + " in: " + sql.substr(0, 200);
    return {};
  }

 private:
  MYSQL* db_;
  bool ok_ = false;
};

// SQL list of integers: "1,2,3".
inline std::string sql_list(const std::set<int>& v) {
  std::string out;
  for (int i : v) out += (out.empty() ? "" : ",") + std::to_string(i);
  return out;
}

// Positions on both sides of every page boundary of `page` rows up to `rows`,
// with the first and the last row.
inline std::set<int> boundary_marks(int rows, int page) {
  std::set<int> marks{1, rows};
  for (int b = page; b <= rows; b += page)
    for (int d : {-1, 0, 1})
      if (b + d >= 1 && b + d <= rows) marks.insert(b + d);
  return marks;
}

inline std::string planted_email(const std::string& tag, int n) {
  return "u" + std::to_string(n) + "." + tag + "@example.org";
}

}  // namespace tarnwell::integration
