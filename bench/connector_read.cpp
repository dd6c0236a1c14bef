// Reads a 1,000,000-row, 10-column table whole through each SQL connector's
// keyset paging and, in the same run, with the server's own client into
// /dev/null, and prints rows per second and the ratio. Needs the test servers
// (TARNWELL_TEST_PG_* and TARNWELL_TEST_MYSQL_*, see scripts/test-servers).
//
// Arguments: "postgresql" or "mariadb" runs only that server; "keep" reuses a
// table that an earlier run filled; a number repeats the reads that many
// times (native client and connector alternating).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "database/connector.hpp"

namespace {

using namespace tarnwell::database;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kRows = 1'000'000;
constexpr std::uint64_t kPage = 10'000;

const char* env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::unique_ptr<DatabaseConnector> connect(DbType kind, const char* prefix, const std::string& db) {
  ConnectionConfig c;
  c.host = env((std::string(prefix) + "HOST").c_str());
  c.port = static_cast<std::uint16_t>(std::atoi(env((std::string(prefix) + "PORT").c_str())));
  c.username = env((std::string(prefix) + "USER").c_str());
  c.password = env((std::string(prefix) + "PASSWORD").c_str());
  c.database = db;
  c.db_source = kind;
  c.use_ssl = false;
  c.verify_ssl = false;
  auto made = create_connector(kind);
  if (!made) return nullptr;
  auto conn = std::move(made).value();
  auto r = conn->connect(c);
  if (!r) {
    std::fprintf(stderr, "connect failed: %s\n", database_error_display(r.error()).c_str());
    return nullptr;
  }
  return conn;
}

// Pages the table by its key the way a scan does; returns rows read.
std::uint64_t read_keyset(DatabaseConnector& c, const std::string& db, const std::string& table) {
  std::optional<nlohmann::json> after;
  std::uint64_t n = 0;
  for (;;) {
    auto page = c.stream_rows_keyset(db, table, "id", after, kPage);
    if (!page) {
      std::fprintf(stderr, "read failed: %s\n", database_error_display(page.error()).c_str());
      return n;
    }
    n += page->size();
    if (page->size() < kPage) return n;
    after = page->back().at("id");
  }
}

// The connector's own CPU time shows how much of its wall time is spent
// waiting for the server.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void report(const char* what, std::uint64_t rows, double conn_s, double conn_cpu_s, double native_s) {
  const double ours = rows / conn_s, theirs = kRows / native_s;
  std::printf(
      "%-10s connector %10.0f rows/s (%.2f s, cpu %.2f s)   native client %10.0f rows/s (%.2f s)   ratio "
      "%.2f\n",
      what, ours, conn_s, conn_cpu_s, theirs, native_s, ours / theirs);
}

struct Options {
  bool postgres = true, mariadb = true, keep = false;
  int repeat = 1;
};

// The filled table is reused only when asked and when it holds every row.
bool table_ready(const Options& o, const std::string& count_cmd) {
  if (!o.keep) return false;
  FILE* p = popen(count_cmd.c_str(), "r");
  if (!p) return false;
  char buf[64] = {0};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  return got && std::strtoull(buf, nullptr, 10) == kRows;
}

// Native client and connector alternate, so each ratio compares reads made
// under the same machine load.
void run_reads(const char* what, DatabaseConnector& c, const std::string& native_cmd, const Options& o) {
  for (int i = 0; i < o.repeat; ++i) {
    auto t0 = Clock::now();
    sh(native_cmd);
    const double native_s = seconds_since(t0);
    t0 = Clock::now();
    const double cpu0 = cpu_seconds();
    const auto rows = read_keyset(c, "tw_bench", "bench_read");
    report(what, rows, seconds_since(t0), cpu_seconds() - cpu0, native_s);
  }
}

void bench_postgres(const Options& o) {
  const std::string conn = std::string("PGPASSWORD='") + env("TARNWELL_TEST_PG_PASSWORD") + "' psql -q -h " +
                           env("TARNWELL_TEST_PG_HOST") + " -p " + env("TARNWELL_TEST_PG_PORT") + " -U " +
                           env("TARNWELL_TEST_PG_USER");
  if (!table_ready(o, conn + " -d tw_bench -tA -c 'SELECT count(*) FROM bench_read' 2>/dev/null")) {
    sh(conn + " -d postgres -c 'DROP DATABASE IF EXISTS tw_bench' -c 'CREATE DATABASE tw_bench' >/dev/null");
    sh(conn +
       " -d tw_bench -c \"CREATE TABLE bench_read (id bigint PRIMARY KEY, name text, email text, age int, "
       "score "
       "float8, born date, seen timestamptz, amount numeric(12,2), active bool, note text); INSERT INTO "
       "bench_read "
       "SELECT g, 'name ' || g, 'user' || g || '@example.com', g % 90, g / 7.0, DATE '2000-01-01' + (g % "
       "9000), "
       "TIMESTAMPTZ '2024-01-01 00:00:00+00' + g * INTERVAL '1 second', (g % 100000) / 100.0, g % 2 = 0, "
       "repeat('x', 20) FROM generate_series(1, " +
       std::to_string(kRows) + ") g\" -c 'VACUUM ANALYZE bench_read' >/dev/null");
  }
  auto c = connect(DbType::PostgreSQL, "TARNWELL_TEST_PG_", "tw_bench");
  if (!c) return;
  run_reads("PostgreSQL", *c, conn + " -d tw_bench -c 'COPY bench_read TO STDOUT' >/dev/null", o);
}

void bench_mariadb(const Options& o) {
  const std::string conn = std::string("MYSQL_PWD='") + env("TARNWELL_TEST_MYSQL_PASSWORD") +
                           "' mariadb --no-defaults -h " + env("TARNWELL_TEST_MYSQL_HOST") + " -P " +
                           env("TARNWELL_TEST_MYSQL_PORT") + " -u " + env("TARNWELL_TEST_MYSQL_USER");
  if (!table_ready(o, conn + " -N -e 'SELECT count(*) FROM tw_bench.bench_read' 2>/dev/null")) {
    sh(conn +
       " -e \"DROP DATABASE IF EXISTS tw_bench; CREATE DATABASE tw_bench; USE tw_bench; CREATE TABLE "
       "bench_read (id "
       "BIGINT PRIMARY KEY, name VARCHAR(40), email VARCHAR(60), age INT, score DOUBLE, born DATE, seen "
       "DATETIME, "
       "amount DECIMAL(12,2), active TINYINT(1), note VARCHAR(40)); INSERT INTO bench_read SELECT seq, "
       "CONCAT('name ', "
       "seq), CONCAT('user', seq, '@example.com'), seq % 90, seq / 7.0, DATE '2000-01-01' + INTERVAL (seq % "
       "9000) "
       "DAY, TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq SECOND, (seq % 100000) / 100.0, seq % 2, "
       "REPEAT('x', 20) "
       "FROM seq_1_to_" +
       std::to_string(kRows) + "\"");
  }
  auto c = connect(DbType::MySQL, "TARNWELL_TEST_MYSQL_", "tw_bench");
  if (!c) return;
  run_reads("MariaDB", *c, conn + " -e 'SELECT * FROM tw_bench.bench_read' >/dev/null", o);
}

}  // namespace

int main(int argc, char** argv) {
  if (*env("TARNWELL_TEST_PG_HOST") == '\0' || *env("TARNWELL_TEST_MYSQL_HOST") == '\0') {
    std::fprintf(
        stderr, "start the test servers first: source scripts/test-servers; start_postgres; start_mariadb\n");
    return 2;
  }
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "postgresql") {
      o.mariadb = false;
    } else if (a == "mariadb") {
      o.postgres = false;
    } else if (a == "keep") {
      o.keep = true;
    } else if (const int n = std::atoi(a.c_str()); n > 0) {
      o.repeat = n;
    } else {
      std::fprintf(stderr, "unknown argument %s (postgresql, mariadb, keep or a repeat count)\n", a.c_str());
      return 2;
    }
  }
  if (o.postgres) bench_postgres(o);
  if (o.mariadb) bench_mariadb(o);
  return 0;
}
