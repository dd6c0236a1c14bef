// Opening and keying the store with the real engine: the file is never
// readable without its key, older keys are converted without losing the
// store, and the runtime settings follow the environment.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "observability/log.hpp"
#include "store_test_support.hpp"

namespace tarnwell::storage {
namespace {

using testing::kIdentityA;
using testing::kIdentityB;
using testing::options_for;
using testing::TempDir;

constexpr const char* kNeitherKey =
    "Cannot open database: neither PBKDF2 nor legacy key matches. The database may be corrupted or from a "
    "different "
    "machine.";

std::string scalar_text(Connection c, const char* sql) {
  auto row = c.query_one(sql);
  EXPECT_TRUE(row.ok()) << (row.ok() ? "" : row.error());
  if (!row) return {};
  if (auto* t = row->at(0).as_text()) return *t;
  if (auto* i = row->at(0).as_integer()) return std::to_string(*i);
  return {};
}

// The codec's own check reports one row per damaged page and none when clean.
bool cipher_clean(Connection c) {
  auto rows = c.query_all("PRAGMA cipher_integrity_check;");
  return rows.ok() && rows->empty();
}

// Builds a small store under `hex_key` the way an older version would have,
// leaving committed rows in the WAL.
void make_store_under_key(const std::filesystem::path& p, const std::string& hex_key) {
  auto c = testing::raw_open(p, hex_key);
  ASSERT_TRUE(c.conn()
                  .execute_batch("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                 "CREATE TABLE legacy_rows(v TEXT);"
                                 "INSERT INTO legacy_rows VALUES ('kept-through-rotation');")
                  .ok());
  // Leave the WAL behind, as a crash would.
  sqlite3_db_config(c.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

TEST(OpenDatabase, NewStoreIsEncryptedPrivateAndComplete) {
  TempDir dir;
  auto path = dir / "nested/deeper/tarnwell.db";
  observability::LogCapture logs;
  auto db = open_database(path, options_for(kIdentityA));
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_TRUE(logs.contains("Opening encrypted database at " + path.string()));
  EXPECT_TRUE(logs.contains("Created new encrypted database (PBKDF2 key) at " + path.string()));
  EXPECT_TRUE(
      logs.contains("SQLite runtime PRAGMAs applied (WAL + NORMAL + tuned cache/mmap) cache_kb=200000 "
                    "mmap_bytes=268435456"));
  EXPECT_EQ((*db)->path(), path);
  {
    auto g = (*db)->lock();
    EXPECT_TRUE(cipher_clean(*g));
    EXPECT_EQ(scalar_text(*g, "PRAGMA journal_mode;"), "wal");
    EXPECT_EQ(scalar_text(*g, "PRAGMA foreign_keys;"), "1");
    ASSERT_TRUE(g->execute("INSERT INTO llm_servers (ip_address) VALUES (?1)", {"needle-10.9.8.7"}).ok());
    EXPECT_EQ(testing::file_mode(path.string() + "-wal"), 0600u);
    EXPECT_EQ(testing::file_mode(path.string() + "-shm"), 0600u);
  }
  db->reset();

  auto bytes = testing::read_file(path);
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(bytes.find("needle-10.9.8.7"), std::string::npos);
  EXPECT_EQ(bytes.find("CREATE TABLE"), std::string::npos);
  EXPECT_EQ(testing::file_mode(path), 0600u);
  EXPECT_EQ(testing::file_mode(dir / "nested"), 0700u);
  EXPECT_EQ(testing::file_mode(dir / "nested/deeper"), 0700u);
}

TEST(OpenDatabase, ReopenUsesCurrentKeyAndChangesNothing) {
  TempDir dir;
  auto path = dir / "tarnwell.db";
  std::string first;
  {
    auto db = open_database(path, options_for(kIdentityA));
    ASSERT_TRUE(db.ok()) << db.error();
    first = testing::schema_dump((*db)->lock().conn());
  }
  observability::LogCapture logs;
  auto db = open_database(path, options_for(kIdentityA));
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_TRUE(logs.contains("Database opened with PBKDF2 key (current)"));
  EXPECT_FALSE(logs.contains("legacy"));
  EXPECT_EQ(testing::schema_dump((*db)->lock().conn()), first);
  EXPECT_FALSE(std::filesystem::exists(legacy_backup_path(path)));
}

TEST(OpenDatabase, WrongKeyFailsAtVerification) {
  TempDir dir;
  auto path = dir / "tarnwell.db";
  ASSERT_TRUE(open_database(path, options_for(kIdentityA)).ok());
  auto c = testing::raw_open(path, std::string(64, 'f'));
  auto v = verify_database_key(c.conn());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "Encryption verification failed (wrong key or corrupted DB): file is not a database");
}

TEST(OpenDatabase, ForeignOrPlainFilesAreRefused) {
  TempDir dir;
  auto other_machine = dir / "other.db";
  ASSERT_TRUE(open_database(other_machine, options_for(kIdentityB)).ok());
  auto plain = dir / "plain.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(plain.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  for (const auto& p : {other_machine, plain}) {
    auto before = testing::read_file(p);
    auto db = open_database(p, options_for(kIdentityA));
    ASSERT_FALSE(db.ok()) << p;
    EXPECT_EQ(db.error(), kNeitherKey);
    EXPECT_EQ(testing::read_file(p), before) << "a refused file must be left untouched";
  }
}

TEST(OpenDatabase, LegacyKeyedStoreIsConvertedOnce) {
  TempDir dir;
  auto path = dir / "tarnwell.db";
  const std::string legacy = legacy_store_key_hex(kIdentityA);
  make_store_under_key(path, legacy);
  ASSERT_TRUE(std::filesystem::exists(path.string() + "-wal"));

  observability::LogCapture logs;
  auto db = open_database(path, options_for(kIdentityA));
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_TRUE(logs.contains("PBKDF2 key failed — trying legacy SHA-256 key for backward compatibility"));
  EXPECT_TRUE(logs.contains("Legacy key worked — re-encrypting database with PBKDF2 key"));
  EXPECT_TRUE(
      logs.contains("Key rotation complete. Legacy backup kept at " + legacy_backup_path(path).string()));
  {
    auto g = (*db)->lock();
    EXPECT_EQ(scalar_text(*g, "SELECT v FROM legacy_rows"), "kept-through-rotation");
    EXPECT_TRUE(cipher_clean(*g));
    EXPECT_EQ(scalar_text(*g, "PRAGMA integrity_check;"), "ok");
  }
  db->reset();
  EXPECT_FALSE(std::filesystem::exists(reencrypted_copy_path(path)));

  // The backup is the untouched legacy store, complete without its WAL.
  auto backup = legacy_backup_path(path);
  ASSERT_TRUE(std::filesystem::exists(backup));
  EXPECT_FALSE(std::filesystem::exists(backup.string() + "-wal"));
  {
    auto c = testing::raw_open(backup, legacy);
    EXPECT_EQ(scalar_text(c.conn(), "SELECT v FROM legacy_rows"), "kept-through-rotation");
  }

  observability::LogCapture again;
  ASSERT_TRUE(open_database(path, options_for(kIdentityA)).ok());
  EXPECT_TRUE(again.contains("Database opened with PBKDF2 key (current)"));
  EXPECT_FALSE(again.contains("Key rotation"));
}

TEST(OpenDatabase, RotationReplacesStaleCopyAndOldBackup) {
  TempDir dir;
  auto path = dir / "tarnwell.db";
  make_store_under_key(path, legacy_store_key_hex(kIdentityA));
  {
    std::ofstream(reencrypted_copy_path(path)) << "half-written copy";
    std::ofstream(legacy_backup_path(path)) << "old backup";
  }
  auto db = open_database(path, options_for(kIdentityA));
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_FALSE(std::filesystem::exists(reencrypted_copy_path(path)));
  EXPECT_NE(testing::read_file(legacy_backup_path(path)), "old backup");
  EXPECT_EQ(scalar_text((*db)->lock().conn(), "SELECT v FROM legacy_rows"), "kept-through-rotation");
}

// A secrets file as the secret store writes it, holding one secret.
void make_secrets_file(const std::filesystem::path& p, const std::string& hex_key, const std::string& value) {
  auto c = testing::raw_open(p, hex_key);
  ASSERT_TRUE(
      c.conn()
          .execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS secrets (id TEXT PRIMARY "
                         "KEY, value TEXT NOT NULL);")
          .ok());
  ASSERT_TRUE(c.conn().execute("INSERT INTO secrets VALUES ('web-1:password', ?1)", {value}).ok());
}

std::string secret_under(const std::filesystem::path& p, const std::string& hex_key) {
  auto c = testing::raw_open(p, hex_key);
  auto row = c.conn().query_one("SELECT value FROM secrets WHERE id = 'web-1:password'");
  return row ? *row->text(0) : "<unreadable: " + row.error() + ">";
}

// Every non-empty file in `dir` that opens under one of `keys`.
std::vector<std::string> files_opening_under(const std::filesystem::path& dir,
                                             const std::vector<std::string>& keys) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.file_size() == 0) continue;
    for (const auto& key : keys) {
      auto c = testing::raw_open(entry.path(), key);
      if (verify_database_key(c.conn()).ok()) found.push_back(entry.path().filename().string());
    }
  }
  return found;
}

OpenOptions with_secrets_file(OpenOptions o, const std::filesystem::path& file) {
  o.secrets_file = file;
  return o;
}

TEST(OpenDatabase, IdentityOnlyStoreMovesUnderTheSecretsKeyWithItsSecrets) {
  TempDir dir;
  auto path = dir / "tarnwell.db";
  auto secrets = dir / "secrets.db";
  {
    auto db = open_database(path, with_secrets_file(options_for(kIdentityA, ""), secrets));
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE((*db)->lock()->execute("INSERT INTO llm_servers (ip_address) VALUES ('10.0.0.1')").ok());
  }
  make_secrets_file(secrets, secrets_file_key_hex(kIdentityA, ""), "hunter2");

  observability::LogCapture logs;
  auto db = open_database(path, with_secrets_file(options_for(kIdentityA, "operator-secret"), secrets));
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_TRUE(logs.contains("Key rotation complete"));
  EXPECT_FALSE(logs.contains("Legacy key worked"));
  EXPECT_FALSE(logs.contains("hunter2"));
  EXPECT_EQ(scalar_text((*db)->lock().conn(), "SELECT ip_address FROM llm_servers"), "10.0.0.1");
  db->reset();

  // Now only the identity plus the secrets key opens either file, and no
  // copy under the identity alone is left beside them.
  auto without = open_database(path, with_secrets_file(options_for(kIdentityA, ""), secrets));
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error(), kNeitherKey);
  {
    auto c = testing::raw_open(path, store_key_hex(kIdentityA, "operator-secret"));
    EXPECT_TRUE(verify_database_key(c.conn()).ok());
  }
  EXPECT_EQ(secret_under(secrets, secrets_file_key_hex(kIdentityA, "operator-secret")), "hunter2");
  EXPECT_EQ(
      files_opening_under(dir.path(), {store_key_hex(kIdentityA, ""), secrets_file_key_hex(kIdentityA, "")}),
      std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(legacy_backup_path(path)));
  EXPECT_FALSE(std::filesystem::exists(reencrypted_copy_path(secrets)));
  EXPECT_EQ(testing::file_mode(secrets), 0600u);

  observability::LogCapture again;
  ASSERT_TRUE(
      open_database(path, with_secrets_file(options_for(kIdentityA, "operator-secret"), secrets)).ok());
  EXPECT_TRUE(again.contains("Database opened with PBKDF2 key (current)"));
  EXPECT_FALSE(again.contains("Key rotation"));
  EXPECT_FALSE(again.contains("re-key"));
}

// What the secrets file holds when the store is converted decides whether
// the conversion completes; the old key is forgotten only once it has.
TEST(OpenDatabase, SecretsFileStatesAtConversion) {
  enum class Secrets { absent, identity_only, already_new, foreign };
  struct Case {
    const char* name;
    Secrets secrets;
    bool opens;
  };
  const Case cases[] = {
      {"no secrets file", Secrets::absent, true},
      {"identity-only secrets file", Secrets::identity_only, true},
      {"secrets file already under the secrets key", Secrets::already_new, true},
      {"secrets file under another key", Secrets::foreign, false},
  };
  const std::string old_store = store_key_hex(kIdentityA, ""), new_store = store_key_hex(kIdentityA, "k2");
  const std::string old_secrets = secrets_file_key_hex(kIdentityA, ""),
                    new_secrets = secrets_file_key_hex(kIdentityA, "k2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "tarnwell.db";
    auto secrets = dir / "secrets.db";
    make_store_under_key(path, old_store);
    if (c.secrets == Secrets::identity_only) make_secrets_file(secrets, old_secrets, "pw-1");
    if (c.secrets == Secrets::already_new) make_secrets_file(secrets, new_secrets, "pw-1");
    if (c.secrets == Secrets::foreign)
      make_secrets_file(secrets, secrets_file_key_hex(kIdentityB, ""), "pw-1");
    const std::string secrets_before = c.secrets == Secrets::absent ? "" : testing::read_file(secrets);

    auto db = open_database(path, with_secrets_file(options_for(kIdentityA, "k2"), secrets));
    ASSERT_EQ(db.ok(), c.opens) << (db.ok() ? "" : db.error());
    if (c.opens) {
      db = Err{std::string("closed")};
      EXPECT_FALSE(std::filesystem::exists(legacy_backup_path(path)));
      EXPECT_EQ(files_opening_under(dir.path(), {old_store, old_secrets}), std::vector<std::string>{});
      if (c.secrets == Secrets::absent) {
        EXPECT_FALSE(std::filesystem::exists(secrets));
      } else {
        EXPECT_EQ(secret_under(secrets, new_secrets), "pw-1");
      }
      if (c.secrets == Secrets::already_new) {
        EXPECT_EQ(testing::read_file(secrets), secrets_before);
      }
      continue;
    }
    // The secrets file is left as it was, and the store's copy under the old
    // key is kept until a later start can finish.
    EXPECT_NE(db.error().find("Cannot re-key secrets file " + secrets.string()), std::string::npos)
        << db.error();
    EXPECT_EQ(testing::read_file(secrets), secrets_before);
    EXPECT_EQ(files_opening_under(dir.path(), {old_store}),
              std::vector<std::string>{"tarnwell.db.legacy.bak"});
    std::filesystem::remove(secrets);
    ASSERT_TRUE(open_database(path, with_secrets_file(options_for(kIdentityA, "k2"), secrets)).ok());
    EXPECT_FALSE(std::filesystem::exists(legacy_backup_path(path)));
    EXPECT_EQ(scalar_text(testing::raw_open(path, new_store).conn(), "SELECT v FROM legacy_rows"),
              "kept-through-rotation");
  }
}

// A store converted without its secrets file (an interrupted start, or an
// older version) still has its identity-keyed backup; the next start moves
// the secrets file and removes the backup.
TEST(OpenDatabase, InterruptedConversionIsFinishedAtTheNextStart) {
  TempDir dir;
  auto path = dir / "tarnwell.db";
  auto secrets = dir / "secrets.db";
  make_store_under_key(path, store_key_hex(kIdentityA, ""));
  make_secrets_file(secrets, secrets_file_key_hex(kIdentityA, ""), "pw-2");
  ASSERT_TRUE(
      rekey_legacy_database(path, store_key_hex(kIdentityA, ""), store_key_hex(kIdentityA, "k3")).ok());
  ASSERT_TRUE(std::filesystem::exists(legacy_backup_path(path)));

  observability::LogCapture logs;
  auto db = open_database(path, with_secrets_file(options_for(kIdentityA, "k3"), secrets));
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_TRUE(logs.contains("Database opened with PBKDF2 key (current)"));
  EXPECT_FALSE(std::filesystem::exists(legacy_backup_path(path)));
  EXPECT_EQ(secret_under(secrets, secrets_file_key_hex(kIdentityA, "k3")), "pw-2");
  EXPECT_EQ(
      files_opening_under(dir.path(), {store_key_hex(kIdentityA, ""), secrets_file_key_hex(kIdentityA, "")}),
      std::vector<std::string>{});

  // A backup under the legacy key is not the identity-only one and stays.
  TempDir legacy_dir;
  auto legacy_path = legacy_dir / "tarnwell.db";
  make_store_under_key(legacy_path, legacy_store_key_hex(kIdentityA));
  ASSERT_TRUE(
      open_database(legacy_path, with_secrets_file(options_for(kIdentityA, "k3"), legacy_dir / "s.db")).ok());
  ASSERT_TRUE(
      open_database(legacy_path, with_secrets_file(options_for(kIdentityA, "k3"), legacy_dir / "s.db")).ok());
  EXPECT_TRUE(std::filesystem::exists(legacy_backup_path(legacy_path)));
}

TEST(OpenDatabase, MissingStoreBesideRotationFileIsNotReplacedByAnEmptyOne) {
  for (bool use_backup : {true, false}) {
    TempDir dir;
    auto path = dir / "tarnwell.db";
    auto left = use_backup ? legacy_backup_path(path) : reencrypted_copy_path(path);
    std::ofstream(left) << "the only copy";
    auto db = open_database(path, options_for(kIdentityA));
    ASSERT_FALSE(db.ok());
    EXPECT_NE(db.error().find(left.string()), std::string::npos) << db.error();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(OpenDatabase, JournalsWithoutTheirStoreAreNotReplayedIntoANewOne) {
  TempDir dir;
  auto path = dir / "tarnwell.db";
  make_store_under_key(path, store_key_hex(kIdentityB, ""));
  std::filesystem::remove(path);  // the store is gone, its WAL is not
  ASSERT_TRUE(std::filesystem::exists(path.string() + "-wal"));
  auto db = open_database(path, options_for(kIdentityA));
  ASSERT_TRUE(db.ok()) << db.error();
  auto g = (*db)->lock();
  EXPECT_EQ(scalar_text(*g, "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(scalar_text(*g, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'legacy_rows'"), "0");
}

TEST(OpenDatabase, ExtensionReplacement) {
  EXPECT_EQ(with_extension_replaced("/d/tarnwell.db", "db.pbkdf2"), "/d/tarnwell.db.pbkdf2");
  EXPECT_EQ(with_extension_replaced("/d/store", "db.pbkdf2"), "/d/store.db.pbkdf2");
  EXPECT_EQ(with_extension_replaced("/d/.hidden", "db.legacy.bak"), "/d/.hidden.db.legacy.bak");
  EXPECT_EQ(with_extension_replaced("/d/a.b.c", "db.legacy.bak"), "/d/a.b.db.legacy.bak");
  EXPECT_EQ(with_extension_replaced("rel.sqlite", "db.pbkdf2"), "rel.db.pbkdf2");
}

TEST(OpenDatabase, ParentDirectoryFailureIsTheOsErrorAlone) {
  TempDir dir;
  std::filesystem::create_directories(dir / "locked");
  std::filesystem::permissions(dir / "locked",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto path = dir / "locked/sub/tarnwell.db";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // Root ignores directory modes: act as an ordinary user.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto db = open_database(path, options_for(kIdentityA));
    std::string msg = db.ok() ? "opened" : db.error();
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(msg, "Permission denied (os error 13)");
}

struct CacheCase {
  const char* cache_env;  // nullptr: unset
  const char* mmap_env;
  const char* cache_logged;
  const char* cache_pragma;
  const char* mmap_logged;
};

TEST(OpenDatabase, RuntimeSettingsFollowTheEnvironment) {
  const CacheCase cases[] = {
      {nullptr, nullptr, "200000", "-200000", "268435456"},
      {"512", "0", "200000", "-200000", "0"},
      {"-1000", "-1", "200000", "-200000", "268435456"},
      {"-4096", "abc", "-4096", "-4096", "268435456"},
      {"4096", "1048576", "4096", "-4096", "1048576"},
      {" 4096", "+5", "200000", "-200000", "5"},
      {"+2048", "", "2048", "-2048", "268435456"},
      {"99999999999999999999", "1 ", "200000", "-200000", "268435456"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.cache_env)
      ::setenv("TARNWELL_SQLITE_CACHE_KB", c.cache_env, 1);
    else
      ::unsetenv("TARNWELL_SQLITE_CACHE_KB");
    if (c.mmap_env)
      ::setenv("TARNWELL_SQLITE_MMAP_BYTES", c.mmap_env, 1);
    else
      ::unsetenv("TARNWELL_SQLITE_MMAP_BYTES");
    observability::LogCapture logs;
    // Alone on the store, the write connection has the whole cache budget
    // (how it is shared with read connections is tested with them).
    auto o = options_for(kIdentityA);
    o.read_connections = 0;
    auto db = open_database(dir / "t.db", o);
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_TRUE(logs.contains(std::string("cache_kb=") + c.cache_logged + " mmap_bytes=" + c.mmap_logged))
        << (c.cache_env ? c.cache_env : "(unset)");
    EXPECT_EQ(scalar_text((*db)->lock().conn(), "PRAGMA cache_size;"), c.cache_pragma);
  }
  ::unsetenv("TARNWELL_SQLITE_CACHE_KB");
  ::unsetenv("TARNWELL_SQLITE_MMAP_BYTES");
}

}  // namespace
}  // namespace tarnwell::storage
