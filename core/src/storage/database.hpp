#pragma once
// The encrypted store handle and its opening. The store is one SQLCipher
// file keyed from the machine identity (and TARNWELL_SECRETS_KEY when set);
// there is exactly one connection to it per process, behind one mutex.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "storage/seed_data.hpp"
#include "storage/sql.hpp"

namespace tarnwell::storage {

// The store handle: the path it was opened with and its only connection.
// Every use of the connection goes through lock(); the guard must not be held
// across network I/O or detection work, and lock() must not be re-entered.
class Database {
 public:
  Database(std::filesystem::path path, ConnectionHandle connection);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& path() const { return path_; }

  class Guard {
   public:
    explicit Guard(Database& db) : lock_(db.mu_), conn_(db.conn_.get()) {}
    Connection& operator*() { return conn_; }
    Connection* operator->() { return &conn_; }
    Connection conn() const { return conn_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Connection conn_;
  };

  // Blocks until the connection is free.
  Guard lock() { return Guard(*this); }

 private:
  std::filesystem::path path_;
  std::mutex mu_;
  ConnectionHandle conn_;
};

struct OpenOptions {
  // The machine identity; the real machine's by default.
  std::function<std::string()> identity;
  // The operator's secrets key; TARNWELL_SECRETS_KEY by default.
  std::optional<std::string> secrets_key;
  // The detection tables to seed from; the installed ones by default.
  std::optional<SeedSources> seed;
  // The secrets file that moves with the store off the identity-only key;
  // secrets_file_path() by default.
  std::optional<std::filesystem::path> secrets_file;
};

// Opens, keys, verifies, converts a file under an older key, configures,
// migrates and seeds the store at `path`. The error is the first failure's
// text. A store converted from the identity-only key takes the secrets file
// with it, so this must run before the secret store opens that file.
Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& path);
Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& path,
                                                const OpenOptions& options);

// Runs the raw-key statement for 64 hex digits.
Status apply_database_key(Connection conn, std::string_view hex_key);
// Reads the schema: the first page read, so a wrong key fails here.
Status verify_database_key(Connection conn);
// Converts the file at `path` from `old_hex_key` to `new_hex_key` through a
// re-encrypted copy renamed over it, keeping the old file as a backup; the
// returned connection is keyed and verified.
Result<ConnectionHandle> rekey_legacy_database(const std::filesystem::path& path,
                                               std::string_view old_hex_key, std::string_view new_hex_key);

// Re-encrypts the secrets file at `path` from `old_hex_key` to `new_hex_key`
// in place: a verified copy under the new key replaces it, and no copy under
// the old key is kept. A missing file, or one already under the new key, is
// left alone; one that opens under neither key is an error.
Status rekey_secrets_file(const std::filesystem::path& path, std::string_view old_hex_key,
                          std::string_view new_hex_key);

// The path with the extension of its last component replaced.
std::filesystem::path with_extension_replaced(const std::filesystem::path& path, std::string_view extension);
std::filesystem::path reencrypted_copy_path(const std::filesystem::path& store);  // "*.db.pbkdf2"
std::filesystem::path legacy_backup_path(const std::filesystem::path& store);     // "*.db.legacy.bak"

// Creates missing directories of `dir` with mode 0700; the error is the OS
// error text.
Status create_private_dirs(const std::filesystem::path& dir);

}  // namespace tarnwell::storage
