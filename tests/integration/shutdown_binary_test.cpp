// Stopping the real binary in the middle of a large scan, and starting it
// again on the same data directory.
#include <sstream>

#include "scan_e2e_support.hpp"
#include "support/mail_table.hpp"

namespace tarnwell::integration {
namespace {

std::int64_t stored_rows(const ServerProcess& server, const std::string& session) {
  json page = call(server, "get_scan_results", {{"sessionId", session}, {"pageSize", 1}, {"page", 1}});
  return page.value("total", std::int64_t{-1});
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The fields of the first log line holding `message`, as key=value pairs.
std::map<std::string, std::string> log_fields(const std::string& out, const std::string& message) {
  std::map<std::string, std::string> fields;
  auto at = out.find(message);
  if (at == std::string::npos) return fields;
  std::istringstream line(out.substr(at + message.size(), out.find('\n', at) - at - message.size()));
  std::string word;
  while (line >> word)
    if (auto eq = word.find('='); eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  return fields;
}

std::vector<std::string> lines_with(const std::string& out, const std::string& needle) {
  std::vector<std::string> found;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) found.push_back(line);
  return found;
}

class ShutdownBinary : public ::testing::Test {
 protected:
  static constexpr int kRows = 100000;
  // Small pages and a short queue: the writer, far slower than three
  // readers, holds the readers back within moments of the start, and a
  // full queue still drains in about a second.
  static inline const std::map<std::string, std::string> kEnv = {{"TARNWELL_FINDINGS_QUEUE_DEPTH", "8"},
                                                                 {"TARNWELL_FINDINGS_BATCH_SIZE", "1000"},
                                                                 {"TARNWELL_SERVER_SCAN_ROW_LIMIT", "500"}};

  static void SetUpTestSuite() {
    source_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("tw-shutdown-source-" + std::to_string(::getpid()) + ".db"));
    std::filesystem::remove(*source_);
    ASSERT_TRUE(
        test_support::write_mail_table(*source_, kRows, [](int i) { return planted_email("big", i); }));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove(*source_);
    delete source_;
  }

  // Saves the source and starts one session that reads it through three hosts at once.
  static std::string start_large_scan(const ServerProcess& server) {
    call(server, "save_universal_connection",
         {{"connection",
           {{"id", "src"},
            {"name", "large file"},
            {"db_type", "sqlite"},
            {"host", source_->string()},
            {"port", 0}}}});
    json started = call(server, "start_scan", {{"hostIds", {"src", "src", "src"}}});
    return started.is_object() ? started.value("id", "") : "";
  }

  // By then the readers have had the time to fill the short queue.
  static void wait_first_commit(const ServerProcess& server, const std::string& session) {
    for (int i = 0; i < 400 && stored_rows(server, session) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  static std::map<std::string, std::string> same_data(const ServerProcess& first) {
    return {{"TARNWELL_DATA_DIR", (first.dir() / "data").string()}};
  }

  static std::filesystem::path* source_;
};
std::filesystem::path* ShutdownBinary::source_ = nullptr;

TEST_F(ShutdownBinary, SigtermWithAFullFindingsQueueStoresItAllAndCancelsTheSession) {
  // Different moments of the scan, so that a race between the drain, the
  // session's own finish and the exit has several chances to show.
  for (int delay_ms : {200, 500, 900}) {
    SCOPED_TRACE("SIGTERM " + std::to_string(delay_ms) + " ms after the first commit");
    ServerProcess first(kEnv);
    const std::string session = start_large_scan(first);
    ASSERT_EQ(session.size(), 36u);
    wait_first_commit(first, session);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const int status = first.stop(SIGTERM);
    const std::string out = first.stdout_text();
    EXPECT_TRUE(exited_with(status, 0)) << status << "\n" << out << first.stderr_text();

    // The stop found the queue full: every slot taken, or readers held back.
    auto backlog = log_fields(out, "Findings writer draining");
    ASSERT_FALSE(backlog.empty()) << out;
    EXPECT_EQ(backlog["queue_depth"], "8");
    EXPECT_TRUE(backlog["queued_items"] == "8" || std::atoi(backlog["waiting_producers"].c_str()) > 0) << out;
    EXPECT_EQ(lines_with(out, "ERROR"), std::vector<std::string>{}) << out;
    EXPECT_NE(out.find("Tarnwell Server shut down cleanly"), std::string::npos) << out;

    ServerProcess second(same_data(first));
    json sessions = call(second, "get_scan_sessions", json::object());
    ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
    EXPECT_EQ(sessions[0]["status"], "cancelled");
    const std::int64_t stored = stored_rows(second, session);
    EXPECT_EQ(sessions[0]["findings_count"], stored);
    // Something was stored, and the scan stopped well before its end.
    EXPECT_GT(stored, 0);
    EXPECT_LT(stored, 3 * kRows);
    // Nothing was left for the next start to mend.
    EXPECT_EQ(lines_with(second.stdout_text(), "left running"), std::vector<std::string>{});
  }
}

TEST_F(ShutdownBinary, SessionOfAKilledProcessIsCancelledWithItsStoredCountAtTheNextStart) {
  ServerProcess first(kEnv);
  const std::string session = start_large_scan(first);
  ASSERT_EQ(session.size(), 36u);
  // Killed once some findings are stored, while the session reads running.
  wait_first_commit(first, session);
  const int status = first.stop(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;

  ServerProcess second(same_data(first));
  json sessions = call(second, "get_scan_sessions", json::object());
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions[0]["status"], "cancelled");
  EXPECT_FALSE(sessions[0]["completed_at"].is_null());
  const std::int64_t stored = stored_rows(second, session);
  EXPECT_GT(stored, 0);
  EXPECT_EQ(sessions[0]["findings_count"], stored);
  auto warned = lines_with(second.stdout_text(), "left running by an earlier process");
  ASSERT_EQ(warned.size(), 1u) << second.stdout_text();
  EXPECT_NE(warned[0].find(" WARN "), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find(session), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find(std::to_string(stored) + " stored findings"), std::string::npos) << warned[0];

  // Marked once: a clean restart after that finds nothing to mend.
  ASSERT_TRUE(exited_with(second.stop(SIGTERM), 0));
  ServerProcess third(same_data(first));
  EXPECT_EQ(lines_with(third.stdout_text(), "left running"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwell::integration
