#include "observability/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarnwell::observability {
namespace {

using namespace std::chrono;

util::Timestamp fixed_time() {
  return util::Timestamp{sys_days{2026y / January / 1} + 12h + 34min + 56s + 123456789ns};
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_filter("info");
    set_log_clock(&clock_);
  }
  void TearDown() override {
    set_log_clock(nullptr);
    set_log_filter("info");
  }
  util::ManualClock clock_{fixed_time()};
};

TEST(LogFormat, PlainLineLayout) {
  EXPECT_EQ(format_log_line(fixed_time(), Level::Info, "tarnwell_server",
                            "storage initialized at /d/tarnwell.db", {}, false),
            "2026-01-01T12:34:56.123456Z  INFO tarnwell_server: storage initialized at /d/tarnwell.db");
  EXPECT_EQ(format_log_line(fixed_time(), Level::Error, "t", "m", {}, false),
            "2026-01-01T12:34:56.123456Z ERROR t: m");
  EXPECT_EQ(format_log_line(fixed_time(), Level::Warn, "t", "m", {}, false),
            "2026-01-01T12:34:56.123456Z  WARN t: m");
  EXPECT_EQ(format_log_line(fixed_time(), Level::Debug, "t", "", {{"k", "v"}}, false),
            "2026-01-01T12:34:56.123456Z DEBUG t: k=v");
}

TEST(LogFormat, FieldsQuotedWhenTheyHoldSpacesQuotesOrNothing) {
  Fields fields = {{"queue_depth", "1024"}, {"path", "/tmp/a b"}, {"empty", ""},
                   {"quote", "say \"hi\""}, {"slash", "a\\b"},    {"tab", "x\ty"}};
  EXPECT_EQ(format_log_line(fixed_time(), Level::Info, "t", "msg", fields, false),
            "2026-01-01T12:34:56.123456Z  INFO t: msg queue_depth=1024 path=\"/tmp/a b\" empty=\"\" "
            "quote=\"say \\\"hi\\\"\" slash=a\\b tab=\"x\\ty\"");
}

TEST(LogFormat, OutsideTextCannotBreakTheLineOrDriveTheTerminal) {
  std::string line = format_log_line(fixed_time(), Level::Warn, "t", "bad\nline\r\x1b[31mred\x7f",
                                     {{"v", "a\nb"}, {"raw", "\xFF"}}, false);
  EXPECT_EQ(line,
            "2026-01-01T12:34:56.123456Z  WARN t: bad\\nline\\r\\u{1b}[31mred\\u{7f} v=\"a\\nb\" raw=\uFFFD");
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(LogFormat, ColourWrapsPartsAndLeavesTextIntact) {
  std::string coloured =
      format_log_line(fixed_time(), Level::Warn, "tarnwell_server", "m", {{"k", "v"}}, true);
  EXPECT_EQ(coloured,
            "\x1b[2m2026-01-01T12:34:56.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mtarnwell_server:\x1b[0m m "
            "\x1b[3mk\x1b[0m\x1b[2m=\x1b[0mv");
}

TEST(LogFilterParse, DirectivesAndSpecificity) {
  auto f = LogFilter::parse(
      "warn,tarnwell_server=debug,tarnwell_server::handlers::scan=error,tarnwell_core::scanner");
  ASSERT_TRUE(f) << f.error();
  struct Case {
    Level level;
    const char* target;
    bool want;
  };
  const Case cases[] = {
      {Level::Info, "tarnwell_core", false},  // default level warn
      {Level::Warn, "tarnwell_core", true},
      {Level::Debug, "tarnwell_server", true},
      {Level::Trace, "tarnwell_server", false},
      {Level::Debug, "tarnwell_server::auth", true},  // child of tarnwell_server
      {Level::Warn, "tarnwell_server::handlers::scan", false},
      {Level::Error, "tarnwell_server::handlers::scan::worker", true},
      {Level::Debug, "tarnwell_server::handlers::scanner", true},  // not a child of ...::scan
      {Level::Info, "tarnwell_server_extra", false},               // not a child of tarnwell_server
      {Level::Trace, "tarnwell_core::scanner::regex", true},       // bare target means trace
  };
  for (const auto& c : cases) EXPECT_EQ(f->enabled(c.level, c.target), c.want) << c.target;
}

TEST(LogFilterParse, TargetsOnlyLeaveEverythingElseOff) {
  auto f = LogFilter::parse("tarnwell_server=info");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(Level::Info, "tarnwell_server::state"));
  EXPECT_FALSE(f->enabled(Level::Error, "tarnwell_core::config"));
}

TEST(LogFilterParse, CaseSpacingOffAndLastWins) {
  auto f = LogFilter::parse(" DEBUG , tarnwell_core=Off ,, tarnwell_core=ERROR,info");
  ASSERT_TRUE(f) << f.error();
  EXPECT_FALSE(f->enabled(Level::Debug, "x"));  // the later "info" replaces "DEBUG"
  EXPECT_TRUE(f->enabled(Level::Info, "x"));
  EXPECT_TRUE(f->enabled(Level::Error, "tarnwell_core::storage"));
  EXPECT_FALSE(f->enabled(Level::Warn, "tarnwell_core::storage"));
  auto off = LogFilter::parse("off");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled(Level::Error, "x"));
}

TEST(LogFilterParse, RefusesMalformedDirectives) {
  for (const char* bad : {"tarnwell_server=", "tarnwell_server=loud", "=debug", "a=b=c",
                          "tarnwell server=info", "x[span]=debug"})
    EXPECT_FALSE(LogFilter::parse(bad)) << bad;
  // Empty lists are the default filter.
  auto empty = LogFilter::parse(" , ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->enabled(Level::Info, "x"));
  EXPECT_FALSE(empty->enabled(Level::Debug, "x"));
}

TEST_F(LogTest, OneBadDirectiveFallsBackToInfo) {
  set_log_filter("tarnwell_server=trace,nonsense=level");
  EXPECT_TRUE(log_enabled(Level::Info, "tarnwell_core::config"));
  EXPECT_FALSE(log_enabled(Level::Debug, "tarnwell_server"));
}

TEST_F(LogTest, EnvironmentChoosesFilter) {
  util::MapEnv env{{"TARNWELL_LOG", "tarnwell_server=debug,info"}, {"NO_COLOR", "1"}};
  ASSERT_TRUE(init_logging(env));
  EXPECT_TRUE(log_enabled(Level::Debug, "tarnwell_server::state"));
  EXPECT_FALSE(log_enabled(Level::Debug, "tarnwell_core"));
  env.set("TARNWELL_LOG", "debug,bad=");
  ASSERT_TRUE(init_logging(env));
  EXPECT_FALSE(log_enabled(Level::Debug, "tarnwell_server"));
  EXPECT_TRUE(log_enabled(Level::Info, "tarnwell_server"));
  env.set("TARNWELL_LOG", "trace\xFF");  // not UTF-8: as if unset
  ASSERT_TRUE(init_logging(env));
  EXPECT_FALSE(log_enabled(Level::Debug, "x"));
  env.unset("TARNWELL_LOG");
  ASSERT_TRUE(init_logging(env));
  EXPECT_TRUE(log_enabled(Level::Info, "x"));
  EXPECT_FALSE(log_enabled(Level::Debug, "x"));
}

TEST_F(LogTest, CaptureRecordsFilteredEvents) {
  LogCapture capture;
  info("tarnwell_server", "Findings writer task starting", {{"queue_depth", "1024"}, {"batch_size", "5000"}});
  debug("tarnwell_server", "hidden at info");
  warn("tarnwell_server::auth", "Could not persist server API token: locked");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      "2026-01-01T12:34:56.123456Z  INFO tarnwell_server: Findings writer task starting queue_depth=1024 "
      "batch_size=5000");
  EXPECT_TRUE(capture.contains("WARN tarnwell_server::auth: Could not persist"));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, Level::Warn);
  EXPECT_EQ(records[1].target, "tarnwell_server::auth");
  EXPECT_EQ(records[0].fields[1].second, "5000");
}

TEST_F(LogTest, CapturesNest) {
  LogCapture outer;
  info("t", "one");
  {
    LogCapture inner;
    info("t", "two");
    EXPECT_EQ(inner.lines().size(), 1u);
  }
  info("t", "three");
  auto lines = outer.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with("three"));
}

TEST_F(LogTest, ConcurrentEventsStayWhole) {
  LogCapture capture;
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i)
        info("t", "event", {{"thread", std::to_string(t)}, {"i", std::to_string(i)}});
    });
  for (auto& th : threads) th.join();
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& l : lines)
    EXPECT_TRUE(l.starts_with("2026-01-01T12:34:56.123456Z  INFO t: event thread=")) << l;
}

// Runs `body` with standard output sent to a file and returns what it wrote.
template <class F>
std::string capture_stdout(F body) {
  std::fflush(stdout);
  char path[] = "/tmp/tarnwell_log_test_XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  int saved = ::dup(1);
  ::dup2(fd, 1);
  body();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path);
  return ss.str();
}

TEST_F(LogTest, WritesOneLinePerEventToStandardOutputWithColourUnlessNoColor) {
  util::MapEnv env{{"NO_COLOR", ""}};
  ASSERT_TRUE(init_logging(env));  // empty NO_COLOR: colour stays on
  set_log_clock(&clock_);
  std::string out = capture_stdout([] { info("tarnwell_server", "coloured"); });
  EXPECT_EQ(out,
            "\x1b[2m2026-01-01T12:34:56.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mtarnwell_server:\x1b[0m "
            "coloured\n");

  env.set("NO_COLOR", "1");
  ASSERT_TRUE(init_logging(env));
  out = capture_stdout([] {
    info("tarnwell_server", "plain", {{"k", "v"}});
    warn("tarnwell_server", "second");
  });
  EXPECT_EQ(out,
            "2026-01-01T12:34:56.123456Z  INFO tarnwell_server: plain k=v\n"
            "2026-01-01T12:34:56.123456Z  WARN tarnwell_server: second\n");
}

}  // namespace
}  // namespace tarnwell::observability
