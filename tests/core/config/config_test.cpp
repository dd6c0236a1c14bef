#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "observability/log.hpp"

namespace tarnwell::config {
namespace {

namespace fs = std::filesystem;
using observability::LogCapture;

// Lines of one level that hold `needle`.
int count_lines(const LogCapture& capture, std::string_view level, std::string_view needle) {
  int n = 0;
  for (const auto& line : capture.lines()) {
    if (line.find(level) != std::string::npos && line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwell-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    for (auto& e : fs::recursive_directory_iterator(dir_, ec))
      fs::permissions(e.path(), fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path dir_;
};

TEST_F(ConfigFileTest, MissingFileGivesDefaultsWithOneInfoLine) {
  const fs::path missing = dir_ / "absent.toml";
  LogCapture capture;
  const ServerConfig config = load_startup_config(missing);
  EXPECT_EQ(config, ServerConfig{});
  EXPECT_EQ(count_lines(capture, "INFO",
                        "config file \"" + missing.string() + "\" not present; using environment + defaults"),
            1);
  EXPECT_EQ(count_lines(capture, "WARN", ""), 0);
}

TEST_F(ConfigFileTest, MissingDirectoryAndEmptyPathAreNotPresent) {
  for (const fs::path& p :
       {dir_ / "no" / "such" / "config.toml", fs::path(), write("plain", "") / "config.toml"}) {
    LogCapture capture;
    auto r = load_config_file(p);
    ASSERT_TRUE(r.ok()) << p << ": " << r.error();
    EXPECT_EQ(*r, ServerConfig{});
    EXPECT_EQ(count_lines(capture, "INFO", "config file \"" + p.string() + "\" not present"), 1) << p;
  }
}

TEST_F(ConfigFileTest, EmptyAndCommentOnlyFilesGiveDefaultsSilently) {
  for (const std::string text : {"", "# nothing here\n\n   # at all\n"}) {
    LogCapture capture;
    EXPECT_EQ(load_startup_config(write("c.toml", text)), ServerConfig{});
    EXPECT_TRUE(capture.lines().empty());
  }
}

TEST_F(ConfigFileTest, ReadsEveryKey) {
  const auto p = write("c.toml", R"(
[server]
bind = "0.0.0.0:8080"
cors_origins = ["https://a.example", "", "https://a.example"]
tls_cert = "/etc/ssl/cert.pem"
tls_key = "key.pem"

[storage]
data_dir = "relative/data"
log_dir = "~/logs"
)");
  auto r = load_config_file(p);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->server.bind, "0.0.0.0:8080");
  EXPECT_EQ(r->server.cors_origins, (std::vector<std::string>{"https://a.example", "", "https://a.example"}));
  EXPECT_EQ(r->server.tls_cert, fs::path("/etc/ssl/cert.pem"));
  EXPECT_EQ(r->server.tls_key, fs::path("key.pem"));
  EXPECT_EQ(r->storage.data_dir, fs::path("relative/data"));
  EXPECT_TRUE(r->storage.data_dir->is_relative());
  EXPECT_EQ(r->storage.log_dir, fs::path("~/logs"));
}

TEST(ConfigText, SectionFormsAndIgnoredKeys) {
  struct Case {
    const char* text;
    ServerConfig expected;
  };
  ServerConfig bind_only;
  bind_only.server.bind = "127.0.0.1:9000";
  ServerConfig data_only;
  data_only.storage.data_dir = "/var/lib/tarnwell";
  const Case cases[] = {
      {"[server]\nbind = \"127.0.0.1:9000\"\n", bind_only},
      {"server = { bind = \"127.0.0.1:9000\" }\n", bind_only},
      {"server.bind = \"127.0.0.1:9000\"\n", bind_only},
      {"[server]\nbind = \"127.0.0.1:9000\"\nport = 5\nBind = 7\n[other]\nx = [1, {a = 2}]\n", bind_only},
      {"top = 1\n[Server]\nbind = 5\n[storage]\ndata_dir = \"/var/lib/tarnwell\"\n", data_only},
      {"[storage]\ndata_dir = \"/var/lib/tarnwell\"\nDATA_DIR = 3\n", data_only},
      {"[server]\n[storage]\n", ServerConfig{}},
  };
  for (const auto& c : cases) {
    auto r = parse_config_text(c.text, "c.toml");
    ASSERT_TRUE(r.ok()) << c.text << "\n" << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(ConfigText, WrongTypesFailTheWholeFile) {
  struct Case {
    const char* text;
    const char* location;
    const char* message;
  };
  const Case cases[] = {
      {"[server]\nbind = 5\n", "line 2, column 8", "invalid type: integer `5`, expected a string"},
      {"[server]\nbind = true\n", "line 2, column 8", "invalid type: boolean `true`, expected a string"},
      {"[server]\nbind = 1.5\n", "line 2, column 8", "invalid type: floating point `1.5`, expected a string"},
      {"[server]\nbind = 1979-05-27\n", "line 2, column 8", "expected a string"},
      {"[server]\ncors_origins = \"https://a\"\n", "line 2, column 16",
       "invalid type: string \"https://a\", expected a sequence"},
      {"[server]\ncors_origins = [\"https://a\", 1]\n", "line 2, column 30",
       "invalid type: integer `1`, expected a string"},
      {"[server]\ntls_cert = 1\n", "line 2", "invalid type: integer `1`, expected path string"},
      {"[server]\ntls_key = [\"a\"]\n", "line 2", "invalid type: sequence, expected path string"},
      {"[storage]\ndata_dir = { a = 1 }\n", "line 2", "invalid type: map, expected path string"},
      {"[storage]\nlog_dir = false\n", "line 2", "expected path string"},
      {"server = \"x\"\n", "line 1, column 10", "invalid type: string \"x\", expected struct ServerSection"},
      {"storage = 3\n", "line 1, column 11", "invalid type: integer `3`, expected struct StorageSection"},
      {"[storage]\ndata_dir = \"/ok\"\n[server]\nbind = 1\n", "line 4", "expected a string"},
  };
  for (const auto& c : cases) {
    auto r = parse_config_text(c.text, "/etc/tarnwell/config.toml");
    ASSERT_FALSE(r.ok()) << c.text;
    const std::string& e = r.error();
    EXPECT_EQ(e.rfind("parse \"/etc/tarnwell/config.toml\": TOML parse error at ", 0), 0u) << e;
    EXPECT_NE(e.find(c.location), std::string::npos) << e;
    EXPECT_NE(e.find(c.message), std::string::npos) << e;
    EXPECT_EQ(e.substr(e.size() - std::string_view(c.message).size()), c.message) << e;
  }
}

TEST(ConfigText, ErrorShowsTheOffendingLine) {
  auto r = parse_config_text("[server]\nbind = 5\n", "c.toml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "parse \"c.toml\": TOML parse error at line 2, column 8\n"
            "  |\n"
            "2 | bind = 5\n"
            "  |        ^\n"
            "invalid type: integer `5`, expected a string");
}

TEST(ConfigText, SyntaxErrorsAndRepeatsAreParseErrors) {
  for (const char* text : {"[server\nbind = \"a\"\n", "[server]\nbind = \"a\"\nbind = \"b\"\n",
                           "[server]\nbind = \"a\"\n[server]\ntls_key = \"k\"\n", "bind = \n", "= 1\n",
                           "[server]\nbind = \"unterminated\n"}) {
    auto r = parse_config_text(text, "c.toml");
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().rfind("parse \"c.toml\": TOML parse error at line ", 0), 0u) << r.error();
  }
}

TEST_F(ConfigFileTest, DirectoryIsAReadErrorAndStartupWarns) {
  const fs::path sub = dir_ / "conf.d";
  fs::create_directory(sub);
  auto r = load_config_file(sub);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "read \"" + sub.string() + "\": Is a directory (os error 21)");
  LogCapture capture;
  EXPECT_EQ(load_startup_config(sub), ServerConfig{});
  EXPECT_EQ(count_lines(capture, "WARN",
                        "config load failed (read \"" + sub.string() +
                            "\": Is a directory (os error 21)); using defaults"),
            1);
  EXPECT_EQ(count_lines(capture, "INFO", "not present"), 0);
}

TEST_F(ConfigFileTest, InvalidUtf8IsAReadError) {
  const auto p = write("c.toml", "[server]\nbind = \"\xff\xfe\"\n");
  auto r = load_config_file(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "read \"" + p.string() + "\": stream did not contain valid UTF-8");
}

TEST_F(ConfigFileTest, BrokenFileWarnsAndFallsBackToDefaults) {
  const auto p = write("c.toml", "[server]\nbind = \"10.0.0.1:1\"\n[storage]\ndata_dir = 7\n");
  LogCapture capture;
  EXPECT_EQ(load_startup_config(p), ServerConfig{});
  EXPECT_EQ(
      count_lines(capture, "WARN", "config load failed (parse \"" + p.string() + "\": TOML parse error"), 1);
  EXPECT_EQ(count_lines(capture, "WARN", "; using defaults"), 1);
  EXPECT_EQ(count_lines(capture, "INFO", ""), 0);
}

TEST_F(ConfigFileTest, SymlinkLoopCannotBeInspectedAndWarns) {
  const fs::path a = dir_ / "a.toml";
  const fs::path b = dir_ / "b.toml";
  fs::create_symlink(b, a);
  fs::create_symlink(a, b);
  LogCapture capture;
  EXPECT_EQ(load_startup_config(a), ServerConfig{});
  EXPECT_EQ(count_lines(capture, "WARN",
                        "config load failed (read \"" + a.string() +
                            "\": Too many levels of symbolic links (os error 40)); using defaults"),
            1);
  EXPECT_EQ(count_lines(capture, "INFO", "not present"), 0);
}

// Runs `body` in a child process without root privileges; gives its exit code.
int run_unprivileged(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(ConfigFileTest, UnreadableFilesWarnWithTheOsError) {
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const auto unreadable = write("secret.toml", "[server]\nbind = \"a\"\n");
  fs::permissions(unreadable, fs::perms::none);
  const fs::path locked = dir_ / "locked";
  fs::create_directory(locked);
  const auto hidden = write("locked/config.toml", "");
  fs::permissions(locked, fs::perms::none);

  const int code = run_unprivileged([&] {
    int failures = 0;
    {
      LogCapture capture;
      if (!(load_startup_config(unreadable) == ServerConfig{})) failures |= 1;
      if (count_lines(capture, "WARN",
                      "config load failed (read \"" + unreadable.string() +
                          "\": Permission denied (os error 13)); using defaults") != 1)
        failures |= 2;
    }
    {
      // The file exists but its directory cannot be searched: not "missing".
      LogCapture capture;
      if (!(load_startup_config(hidden) == ServerConfig{})) failures |= 4;
      if (count_lines(capture, "WARN",
                      "config load failed (read \"" + hidden.string() +
                          "\": Permission denied (os error 13)); using defaults") != 1)
        failures |= 8;
      if (count_lines(capture, "INFO", "not present") != 0) failures |= 16;
    }
    return failures;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(ConfigFileTest, SettingsThisServerDoesNotActOnAreWarnedAbout) {
  {
    LogCapture capture;
    const auto p = write("tls.toml", "[server]\ntls_cert = \"c.pem\"\ntls_key = \"k.pem\"\n");
    auto config = load_startup_config(p);
    EXPECT_EQ(config.server.tls_cert, fs::path("c.pem"));
    EXPECT_EQ(count_lines(capture, "WARN", "does not serve TLS"), 1);
    EXPECT_EQ(count_lines(capture, "WARN", "reverse proxy"), 1);
    EXPECT_EQ(count_lines(capture, "WARN", "cors_origins"), 0);
  }
  {
    LogCapture capture;
    const auto p = write("cors.toml", "[server]\ncors_origins = []\n");
    load_startup_config(p);
    EXPECT_EQ(count_lines(capture, "WARN", "TARNWELL_CORS_ORIGINS"), 1);
    EXPECT_EQ(count_lines(capture, "WARN", "TLS"), 0);
  }
  {
    LogCapture capture;
    load_startup_config(write("plain.toml", "[server]\nbind = \"127.0.0.1:1\"\n"));
    EXPECT_TRUE(capture.lines().empty());
  }
}

TEST(ConfigPath, QuotedFormEscapesTheText) {
  const fs::path odd = std::string("/no/such/a\"b\\c\td\xff.toml");
  LogCapture capture;
  auto r = load_config_file(odd);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(capture.contains("config file \"/no/such/a\\\"b\\\\c\\td\\xff.toml\" not present"))
      << capture.lines()[0];
}

TEST(ConfigPath, FromEnvironment) {
  EXPECT_EQ(config_path_from_env(util::MapEnv{}), fs::path("/etc/tarnwell/config.toml"));
  EXPECT_EQ(config_path_from_env(util::MapEnv{{"TARNWELL_CONFIG", "/opt/t.toml"}}), fs::path("/opt/t.toml"));
  EXPECT_EQ(config_path_from_env(util::MapEnv{{"TARNWELL_CONFIG", "/opt/\xff.toml"}}),
            fs::path("/etc/tarnwell/config.toml"));
}

}  // namespace
}  // namespace tarnwell::config
