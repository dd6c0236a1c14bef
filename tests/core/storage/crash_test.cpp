// A process killed in the middle of a large write transaction leaves the
// store consistent: committed rows present, uncommitted ones absent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "store_test_support.hpp"

namespace tarnwell::storage {
namespace {

using testing::kIdentityA;
using testing::options_for;
using testing::TempDir;

constexpr int kCommitted = 500;

// Runs in the child: commits kCommitted findings, then writes without end in
// a second transaction, telling the parent once the cache has spilled.
[[noreturn]] void write_until_killed(const std::filesystem::path& path, int ready_fd) {
  // A small page cache forces the open transaction's pages into the WAL.
  ::setenv("TARNWELL_SQLITE_CACHE_KB", "1024", 1);
  auto db = open_database(path, options_for(kIdentityA));
  if (!db) ::_exit(3);
  auto g = (*db)->lock();
  auto insert = [&](int i, const std::string& prefix) {
    return g->execute(
        "INSERT INTO scan_findings_history (id, session_id, host_id, host_name, database_name, table_name, "
        "column_name, pii_type, matched_value, scan_timestamp) VALUES (?1, 's', 'h', 'n', 'd', 't', 'c', "
        "'email', "
        "?2, 'ts')",
        {prefix + std::to_string(i), std::string(2000, 'v')});
  };
  if (!g->execute_batch(
            "INSERT INTO scan_sessions_history (id, host_ids, mode, created_at) VALUES ('s', '[]', "
            "'regex', 'now'); BEGIN")
           .ok())
    ::_exit(4);
  for (int i = 0; i < kCommitted; ++i)
    if (!insert(i, "committed-")) ::_exit(5);
  if (!g->execute_batch("COMMIT; BEGIN").ok()) ::_exit(6);
  for (int i = 0;; ++i) {
    if (!insert(i, "open-")) ::_exit(7);
    if (i == 20000) (void)!::write(ready_fd, "x", 1);
  }
}

TEST(CrashSafety, KilledMidTransactionKeepsOnlyCommittedRows) {
  TempDir dir;
  auto path = dir / "tarnwell.db";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    write_until_killed(path, fds[1]);
  }
  ::close(fds[1]);
  char byte = 0;
  ASSERT_EQ(::read(fds[0], &byte, 1), 1) << "the writer ended before its transaction grew";
  ::close(fds[0]);
  ASSERT_GT(std::filesystem::file_size(path.string() + "-wal"), 1u << 20)
      << "the open transaction never reached disk";
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto db = open_database(path, options_for(kIdentityA));
  ASSERT_TRUE(db.ok()) << db.error();
  auto g = (*db)->lock();
  EXPECT_EQ(*g->query_one("PRAGMA integrity_check;")->text(0), "ok");
  auto cipher = g->query_all("PRAGMA cipher_integrity_check;");
  ASSERT_TRUE(cipher.ok());
  EXPECT_TRUE(cipher->empty());
  EXPECT_EQ(*g->query_one("SELECT COUNT(*) FROM scan_findings_history WHERE id LIKE 'committed-%'")->i64(0),
            kCommitted);
  EXPECT_EQ(*g->query_one("SELECT COUNT(*) FROM scan_findings_history WHERE id LIKE 'open-%'")->i64(0), 0);
}

}  // namespace
}  // namespace tarnwell::storage
