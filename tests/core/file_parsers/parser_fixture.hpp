/*
 * Gives each test its own temporary directory to write inputs into, turns a failed parser result
 * into a test failure with an empty value, and can run code in a child process that has given up
 * root.
 */
#pragma once
// A private directory of small files for the parser tests.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "file_parsers/file_parser.hpp"

namespace tarnwell::file_parsers::testing {

class FileFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/tw-fp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have changed the rights on the directory; the owner needs them back for the
    // removal to work.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  std::string write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    std::filesystem::create_directories(p.parent_path());
    // Binary mode keeps \r\n and raw bytes as given. The temporary stream closes at the end of
    // this statement, so the file is complete before a parser opens it.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  static std::vector<FileRecord> parse_all(const FileParser& parser, const std::string& path,
                                           std::optional<std::uint64_t> limit = std::nullopt) {
    auto r = parser.parse(path, limit);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(r).value() : std::vector<FileRecord>{};
  }

  static FileSchemaSummary analyze_ok(const FileParser& parser, const std::string& path) {
    auto r = parser.analyze(path);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(r).value() : FileSchemaSummary{};
  }

  static const ColumnSummary* column(const FileSchemaSummary& s, const std::string& name) {
    // The result points into s, so the summary must outlive it.
    for (const auto& c : s.columns)
      if (c.name == name) return &c;
    return nullptr;
  }

  std::filesystem::path dir_;
};

// Runs `body` in a child process without root privileges; gives its exit code.
inline int run_unprivileged(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. 90 marks a
    // failed drop and 99, below, a child that did not exit normally.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

}  // namespace tarnwell::file_parsers::testing
