// The secret store with the real engine and the real kernel keyring: its
// own key, nothing in the clear on disk or in the log, and the backend rules.
#include "storage/secret_store.hpp"

#include <gtest/gtest.h>
#include <keyutils.h>
#include <sys/wait.h>

#include <thread>

#include "observability/log.hpp"
#include "store_test_support.hpp"

namespace tarnwell::storage {
namespace {

using testing::kIdentityA;
using testing::kIdentityB;
using testing::TempDir;

constexpr const char* kEnvNames[] = {"TARNWELL_DATA_DIR", "TARNWELL_SECRETS_KEY", "TARNWELL_SECRETS_BACKEND",
                                     "TARNWELL_HEADLESS", "XDG_DATA_HOME",        "HOME"};

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kEnvNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("TARNWELL_DATA_DIR", dir_.path().c_str(), 1);
    ::setenv("TARNWELL_SECRETS_KEY", "test-secrets-key", 1);
    ::unsetenv("TARNWELL_SECRETS_BACKEND");
    ::unsetenv("TARNWELL_HEADLESS");
    use_identity(kIdentityA);
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    reset_secret_store_for_tests();
    configure_secret_store({});
  }
  // A fresh process as far as the store can tell.
  void use_identity(std::string identity) {
    reset_secret_store_for_tests();
    configure_secret_store({[identity] { return identity; }});
  }
  std::filesystem::path file() const { return dir_ / "secrets.db"; }

  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SecretStoreTest, FileRoundTripReplacesAndDeletes) {
  ASSERT_TRUE(put_secret("h1:password", "first").ok());
  ASSERT_TRUE(put_secret("h1:password", "second").ok());
  auto got = get_secret("h1:password");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "second");
  EXPECT_EQ(get_secret("absent").error(), "secret 'absent' not found");
  ASSERT_TRUE(delete_secret("h1:password").ok());
  EXPECT_EQ(get_secret("h1:password").error(), "secret 'h1:password' not found");
  EXPECT_TRUE(delete_secret("never-there").ok());

  // One row per id, readable only under the secrets file's own key.
  reset_secret_store_for_tests();
  ASSERT_TRUE(put_secret("a", "1").ok());
  ASSERT_TRUE(put_secret("a", "2").ok());
  auto c = testing::raw_open(file(), secrets_file_key_hex(kIdentityA, "test-secrets-key"));
  EXPECT_EQ(*c.conn().query_one("SELECT COUNT(*) FROM secrets")->i64(0), 1);
  auto store_keyed = testing::raw_open(file(), store_key_hex(kIdentityA, "test-secrets-key"));
  EXPECT_FALSE(verify_database_key(store_keyed.conn()).ok());
}

TEST_F(SecretStoreTest, NothingWrittenAppearsInTheClear) {
  const std::string secret = "pa55-W0rd-needle-7d1e";
  observability::LogCapture logs;
  ASSERT_TRUE(put_secret("conn-1:password", secret).ok());
  ASSERT_TRUE(put_secret("tarnwell_server_api_token", secret + "-token").ok());
  ASSERT_EQ(*get_secret("conn-1:password"), secret);
  ASSERT_EQ(*resolve(std::string(kKeystoreRefPrefix) + "conn-1:password"), secret);
  ASSERT_TRUE(resolve("plain-" + secret).ok());  // a plaintext value: warned about, never echoed

  bool saw_wal = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    auto bytes = testing::read_file(entry.path());
    EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find("conn-1:password"), std::string::npos) << entry.path();
    if (entry.path().string().ends_with("-wal")) saw_wal = true;
  }
  EXPECT_TRUE(saw_wal) << "the write-ahead log must be checked too";
  auto header = testing::read_file(file()).substr(0, 16);
  EXPECT_NE(header, std::string("SQLite format 3\0", 16));
  EXPECT_EQ(testing::file_mode(file()), 0600u);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(SecretStoreTest, AnotherKeyOrMachineCannotOpenTheFileAndNothingIsCached) {
  ASSERT_TRUE(put_secret("k", "v").ok());
  const std::string wrong = "init secrets schema (wrong TARNWELL_SECRETS_KEY?): file is not a database";

  ::setenv("TARNWELL_SECRETS_KEY", "another-key", 1);
  use_identity(kIdentityA);
  EXPECT_EQ(get_secret("k").error(), wrong);
  EXPECT_EQ(put_secret("k", "x").error(), wrong);
  // Each operation tries again, so the right key works without a restart.
  ::setenv("TARNWELL_SECRETS_KEY", "test-secrets-key", 1);
  EXPECT_EQ(*get_secret("k"), "v");

  use_identity(kIdentityB);
  EXPECT_EQ(get_secret("k").error(), wrong);
}

// Setting a secrets key for the first time converts the store, and the
// secrets saved before it must stay readable.
TEST_F(SecretStoreTest, FirstSecretsKeyTakesTheSavedSecretsAlong) {
  OpenOptions store;
  store.identity = [] { return std::string(kIdentityA); };
  store.seed = SeedSources{};
  ::unsetenv("TARNWELL_SECRETS_KEY");
  ASSERT_TRUE(open_database(dir_ / "tarnwell.db", store).ok());
  ASSERT_TRUE(put_secret("web-1:password", "hunter2-secret-password").ok());

  ::setenv("TARNWELL_SECRETS_KEY", "operator-key", 1);
  use_identity(kIdentityA);
  auto db = open_database(dir_ / "tarnwell.db", store);
  ASSERT_TRUE(db.ok()) << db.error();
  auto got = get_secret("web-1:password");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "hunter2-secret-password");
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.file_size() == 0) continue;
    for (const auto& key : {store_key_hex(kIdentityA, ""), secrets_file_key_hex(kIdentityA, "")}) {
      auto c = testing::raw_open(entry.path(), key);
      EXPECT_FALSE(verify_database_key(c.conn()).ok()) << entry.path();
    }
  }
}

TEST_F(SecretStoreTest, EmptySecretsKeyWarnsAndUsesTheIdentityAlone) {
  ::unsetenv("TARNWELL_SECRETS_KEY");
  observability::LogCapture logs;
  ASSERT_TRUE(put_secret("k", "v").ok());
  EXPECT_TRUE(logs.contains(
      "TARNWELL_SECRETS_KEY is empty; deriving secret-store key from machine ID only. For production set "
      "TARNWELL_SECRETS_KEY to a long random value in /etc/tarnwell/tarnwell.env."));
  auto c = testing::raw_open(file(), secrets_file_key_hex(kIdentityA, ""));
  EXPECT_TRUE(verify_database_key(c.conn()).ok());
}

TEST_F(SecretStoreTest, UnreadableFileFailsToOpen) {
  ASSERT_TRUE(put_secret("k", "v").ok());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The file is the owner's alone: act as another user.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    use_identity(kIdentityA);
    auto got = get_secret("k");
    std::string msg = got.ok() ? "read" : got.error();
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
  EXPECT_EQ(msg, "open secrets DB: unable to open database file");
}

struct BackendCase {
  const char* env;  // nullptr: unset
  SecretBackend expected;
  const char* warning;  // nullptr: no unrecognised-value warning
};

TEST_F(SecretStoreTest, BackendIsTheFileUnlessTheKeyringIsNamed) {
  const BackendCase cases[] = {
      {nullptr, SecretBackend::EncryptedFile, nullptr},
      {"FILE", SecretBackend::EncryptedFile, nullptr},
      {"Encrypted-File", SecretBackend::EncryptedFile, nullptr},
      {" file", SecretBackend::EncryptedFile, "TARNWELL_SECRETS_BACKEND=' file' is not recognised"},
      {"", SecretBackend::EncryptedFile, "TARNWELL_SECRETS_BACKEND='' is not recognised"},
      {"Vault", SecretBackend::EncryptedFile, "TARNWELL_SECRETS_BACKEND='vault' is not recognised"},
      {"keyring", SecretBackend::Keyring, nullptr},
      {"KEYSTORE", SecretBackend::Keyring, nullptr},
  };
  ::setenv("TARNWELL_HEADLESS", "0", 1);
  for (const auto& c : cases) {
    if (c.env)
      ::setenv("TARNWELL_SECRETS_BACKEND", c.env, 1);
    else
      ::unsetenv("TARNWELL_SECRETS_BACKEND");
    reset_secret_store_for_tests();
    observability::LogCapture logs;
    EXPECT_EQ(configured_secret_backend(), c.expected) << (c.env ? c.env : "(unset)");
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(select_secret_backend(), c.expected) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(select_secret_backend(), c.expected);
    if (c.warning) {
      EXPECT_TRUE(logs.contains(c.warning)) << c.warning;
    }
    EXPECT_EQ(logs.contains("lost at reboot"), c.expected == SecretBackend::Keyring);
  }
  // Fixed for the process once chosen.
  ::setenv("TARNWELL_SECRETS_BACKEND", "file", 1);
  EXPECT_EQ(select_secret_backend(), SecretBackend::Keyring);
}

TEST_F(SecretStoreTest, FileLocation) {
  EXPECT_EQ(secrets_file_path(), dir_ / "secrets.db");
  ::setenv("TARNWELL_DATA_DIR", "", 1);
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  EXPECT_EQ(secrets_file_path(), "/xdg/data/tarnwell/secrets.db");
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(secrets_file_path(), "/home/someone/.local/share/tarnwell/secrets.db");
}

TEST_F(SecretStoreTest, ResolvingStoredValues) {
  ASSERT_TRUE(put_secret("c1:password", "s3cret").ok());
  ASSERT_TRUE(put_secret("", "empty-id").ok());
  reset_secret_store_for_tests();
  std::filesystem::remove_all(dir_.path());

  // The empty text needs no backend at all.
  EXPECT_EQ(*resolve(""), "");
  EXPECT_EQ(*resolve_strict(""), "");
  EXPECT_FALSE(std::filesystem::exists(file()));

  std::filesystem::create_directories(dir_.path());
  ASSERT_TRUE(put_secret("c1:password", "s3cret").ok());
  EXPECT_EQ(*resolve("__KEYSTORE_REF__:c1:password"), "s3cret");
  EXPECT_EQ(*resolve_strict("__KEYSTORE_REF__:c1:password"), "s3cret");
  EXPECT_EQ(resolve("__KEYSTORE_REF__:").error(), "secret '' not found");
  EXPECT_EQ(resolve("__KEYSTORE_REF__:gone").error(), "secret 'gone' not found");

  observability::LogCapture logs;
  EXPECT_EQ(*resolve("__KEYSTORE_REF__"), "__KEYSTORE_REF__");
  EXPECT_EQ(*resolve("hunter2"), "hunter2");
  int warnings = 0;
  for (const auto& l : logs.lines())
    warnings += l.find("legacy plaintext secret encountered") != std::string::npos;
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(
      resolve_strict("hunter2").error(),
      "Stored secret is not a keystore reference. Run the secret migration before calling resolve_strict.");
  EXPECT_EQ(secret_id("host:7", "password"), "host:7:password");
}

TEST_F(SecretStoreTest, ConcurrentFirstUseSharesOneConnection) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 20; ++i) {
        std::string id = "t" + std::to_string(t) + ":" + std::to_string(i);
        if (!put_secret(id, id + "-v").ok()) ++failures;
        auto got = get_secret(id);
        if (!got || *got != id + "-v") ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

bool keyring_available() { return keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 1) >= 0; }

TEST_F(SecretStoreTest, KeyringBackend) {
  if (!keyring_available()) GTEST_SKIP() << "no kernel keyring in this environment";
  ::setenv("TARNWELL_SECRETS_BACKEND", "keyring", 1);
  reset_secret_store_for_tests();
  const std::string id = "tw-test-" + std::to_string(::getpid()) + ":password";
  const std::string missing =
      "Failed to retrieve secret from keystore: No matching entry found in secure storage";
  EXPECT_EQ(get_secret(id).error(), missing);
  ASSERT_TRUE(put_secret(id, "first").ok());
  ASSERT_TRUE(put_secret(id, "second").ok());
  EXPECT_EQ(*get_secret(id), "second");
  EXPECT_EQ(*resolve(std::string(kKeystoreRefPrefix) + id), "second");
  ASSERT_TRUE(delete_secret(id).ok());
  EXPECT_EQ(get_secret(id).error(), missing);
  EXPECT_EQ(delete_secret(id).error(),
            "Failed to delete secret from keystore: No matching entry found in secure storage");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace tarnwell::storage
