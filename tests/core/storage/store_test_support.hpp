#pragma once
// Shared helpers of the store tests: a private temporary directory, an
// injected machine identity, and small readers of raw files and schemas.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "storage/database.hpp"
#include "storage/machine_identity.hpp"

namespace tarnwell::storage::testing {

inline constexpr const char* kIdentityA = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kIdentityB = "fedcba9876543210fedcba9876543210";

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("tw-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline OpenOptions options_for(std::string identity, std::string secrets_key = "", SeedSources seed = {}) {
  OpenOptions o;
  o.identity = [identity] { return identity; };
  o.secrets_key = std::move(secrets_key);
  o.seed = std::move(seed);
  return o;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every table's and index's definition plus every column, in a stable order.
inline std::string schema_dump(Connection conn) {
  std::string out;
  auto rows = conn.query_all("SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(rows.ok());
  if (!rows) return out;
  for (const auto& r : *rows) {
    out += *r.text(0) + " " + *r.text(1) + ": " + *r.text(2) + "\n";
    if (*r.text(0) == "table") {
      auto cols = conn.query_all(
          "SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL') FROM pragma_table_info(?1)",
          {*r.text(1)});
      for (const auto& c : *cols)
        out +=
            "  " + *c.text(0) + " " + *c.text(1) + " " + std::to_string(*c.i64(2)) + " " + *c.text(3) + "\n";
    }
  }
  return out;
}

// Opens a raw connection under a key, for building fixtures and checking
// files the way an outsider would.
inline ConnectionHandle raw_open(const std::filesystem::path& p, const std::string& hex_key) {
  auto c = open_connection(p);
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(apply_database_key(c->conn(), hex_key).ok());
  return std::move(*c);
}

}  // namespace tarnwell::storage::testing
