// The README's settings table is what operators configure the server from:
// these tests hold it to the code. Every variable the server reads has a row,
// and for the settings whose readers can be called here, the default and the
// floor the row states are what the reader does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "auth.hpp"
#include "database/http_client.hpp"
#include "database/identifier.hpp"
#include "file_parsers/file_parser.hpp"
#include "file_parsers/walk.hpp"
#include "handlers/retention.hpp"
#include "handlers/scan.hpp"
#include "handlers/scan_writer.hpp"
#include "http/server.hpp"
#include "peer_pool.hpp"
#include "server_test_support.hpp"
#include "state.hpp"

namespace tarnwell::server {
namespace {
using testing::ScopedEnv;
using namespace handlers;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const fs::path kSource = TARNWELL_SOURCE_DIR;

// The settings table: variable name → (meaning, default) of its row. A row
// naming several variables gives each the default in the same position.
std::map<std::string, std::pair<std::string, std::string>> readme_settings() {
  std::map<std::string, std::pair<std::string, std::string>> rows;
  std::istringstream in(slurp(kSource / "README.md"));
  const std::regex var("`(TARNWELL_[A-Z0-9_]+)`");
  const std::regex code("`([^`]*)`");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| `TARNWELL_")) continue;
    std::vector<std::string> cells;
    std::size_t at = 1;
    for (std::size_t bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 2)
      cells.push_back(line.substr(at + 1, bar - at - 1));
    if (cells.size() != 3) continue;
    std::vector<std::string> names, defaults;
    for (std::sregex_iterator it(cells[0].begin(), cells[0].end(), var), end; it != end; ++it)
      names.push_back((*it)[1]);
    for (std::sregex_iterator it(cells[2].begin(), cells[2].end(), code), end; it != end; ++it)
      defaults.push_back((*it)[1]);
    for (std::size_t i = 0; i < names.size(); ++i)
      rows[names[i]] = {cells[1], names.size() == defaults.size() ? defaults[i] : cells[2]};
  }
  return rows;
}

TEST(ReadmeSettings, EveryVariableTheServerReadsHasARow) {
  const std::string readme = slurp(kSource / "README.md");
  ASSERT_FALSE(readme.empty());
  const std::regex name("TARNWELL_[A-Z0-9_]+");
  std::set<std::string> missing;
  for (const char* dir : {"core/src", "server/src"}) {
    for (const auto& entry : fs::recursive_directory_iterator(kSource / dir)) {
      const auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".hpp") continue;
      const std::string text = slurp(entry.path());
      for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it)
        if (readme.find("`" + it->str() + "`") == std::string::npos) missing.insert(it->str());
    }
  }
  EXPECT_TRUE(missing.empty()) << "no README row names " << ::testing::PrintToString(missing);
}

// One numeric setting: what its reader gives for the environment as it is.
struct NumericSetting {
  const char* name;
  std::function<std::uint64_t()> read;
  std::optional<std::uint64_t> floor;  // as the row states it ("at least N")
};

TEST(ReadmeSettings, DefaultsAndFloorsAreWhatTheReadersDo) {
  ScopedEnv days("TARNWELL_FINDINGS_RETENTION_DAYS", std::nullopt);
  const NumericSetting settings[] = {
      {"TARNWELL_BROADCAST_CAPACITY", [] { return broadcast_capacity_from_env(); }, 1024},
      {"TARNWELL_SESSION_CHANNEL_CAPACITY", [] { return session_channel_capacity_from_env(); }, 64},
      {"TARNWELL_SERVER_SCAN_ROW_LIMIT", [] { return scan_row_limit_from_env(); }, std::nullopt},
      {"TARNWELL_SCAN_PAGE_ROWS", [] { return scan_page_rows_from_env(); }, 1},
      {"TARNWELL_FINDINGS_ITEM_BYTES", [] { return writer_settings_from_env().item_bytes; }, 1},
      {"TARNWELL_FINDINGS_RETRY_SECS",
       [] {
         return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::seconds>(writer_settings_from_env().retry_window)
                 .count());
       },
       1},
      {"TARNWELL_MAX_PARALLEL_CONNECTIONS", [] { return max_parallel_connections_from_env(); }, std::nullopt},
      {"TARNWELL_FINDINGS_QUEUE_DEPTH", [] { return writer_settings_from_env().queue_depth; }, 1},
      {"TARNWELL_FINDINGS_QUEUE_BYTES", [] { return writer_settings_from_env().queue_bytes; }, std::nullopt},
      {"TARNWELL_FINDINGS_BATCH_SIZE", [] { return writer_settings_from_env().batch_size; }, 1},
      {"TARNWELL_FINDINGS_FLUSH_MS",
       [] { return static_cast<std::uint64_t>(writer_settings_from_env().flush.count()); }, 1},
      {"TARNWELL_FINDINGS_RETENTION_DAYS",
       [] { return static_cast<std::uint64_t>(retention_settings_from_env()->days); }, std::nullopt},
      {"TARNWELL_RETENTION_INTERVAL_SECS", [] { return retention_settings_from_env()->interval_secs; }, 60},
      {"TARNWELL_RETENTION_CHUNK_ROWS",
       [] { return static_cast<std::uint64_t>(retention_settings_from_env()->chunk_rows); }, 100},
      {"TARNWELL_HTTP_HEADER_TIMEOUT_SECS",
       [] {
         return static_cast<std::uint64_t>(http::ConnectionLimits::from_env().header_timeout.count() / 1000);
       },
       1},
      {"TARNWELL_HTTP_BODY_TIMEOUT_SECS",
       [] {
         return static_cast<std::uint64_t>(http::ConnectionLimits::from_env().body_timeout.count() / 1000);
       },
       1},
      {"TARNWELL_HTTP_IDLE_TIMEOUT_SECS",
       [] {
         return static_cast<std::uint64_t>(http::ConnectionLimits::from_env().idle_timeout.count() / 1000);
       },
       1},
      {"TARNWELL_HTTP_WRITE_TIMEOUT_SECS",
       [] {
         return static_cast<std::uint64_t>(http::ConnectionLimits::from_env().write_timeout.count() / 1000);
       },
       1},
      {"TARNWELL_PEER_THREADS", [] { return std::uint64_t{default_peer_threads()}; }, 1},
      {"TARNWELL_HTTP_ANSWER_MAX_BYTES", [] { return std::uint64_t{database::http_answer_max_bytes()}; }, 1},
      {"TARNWELL_FILE_MAX_RECORD_BYTES", [] { return file_parsers::max_record_bytes(); }, 1},
      {"TARNWELL_DB_POOL_MAX", [] { return std::uint64_t{database::pool_size_limits().max}; }, std::nullopt},
      {"TARNWELL_DB_POOL_MIN", [] { return std::uint64_t{database::pool_size_limits().min}; }, std::nullopt},
  };
  const auto rows = readme_settings();
  for (const auto& s : settings) {
    SCOPED_TRACE(s.name);
    const auto row = rows.find(s.name);
    ASSERT_NE(row, rows.end()) << "no row of its own in the settings table";
    const auto& [meaning, stated] = row->second;
    ScopedEnv unset(s.name, std::nullopt);
    const std::uint64_t fallback = s.read();
    EXPECT_EQ(stated, std::to_string(fallback)) << "the row's default";
    {
      ScopedEnv junk(s.name, "twelve");
      EXPECT_EQ(s.read(), fallback) << "not a number";
    }
    if (!s.floor) continue;
    EXPECT_NE(meaning.find("at least " + std::to_string(*s.floor)), std::string::npos)
        << "the row states no floor of " << *s.floor << ": " << meaning;
    ScopedEnv at(s.name, std::to_string(*s.floor));
    EXPECT_EQ(s.read(), *s.floor) << "the floor itself is used";
    ScopedEnv below(s.name, std::to_string(*s.floor - 1));
    EXPECT_EQ(s.read(), fallback) << "below the floor";
  }
}

TEST(ReadmeSettings, SwitchesMeanWhatTheirRowsSay) {
  const auto rows = readme_settings();
  // The login cookie is Secure unless switched off.
  EXPECT_EQ(rows.at("TARNWELL_COOKIE_SECURE").second, "on");
  {
    ScopedEnv unset("TARNWELL_COOKIE_SECURE", std::nullopt);
    EXPECT_TRUE(session_cookie("t", 60).ends_with("; Secure"));
  }
  for (const char* off : {"0", "false", "FALSE"}) {
    ScopedEnv set("TARNWELL_COOKIE_SECURE", off);
    EXPECT_EQ(session_cookie("t", 60).find("Secure"), std::string::npos) << off;
  }
  // The walk's thread count: the CPU count clamped to 2..16 unless set, and
  // 0 or 1 both mean the calling thread.
  EXPECT_EQ(rows.at("TARNWELL_WALK_THREADS").second, "the CPU count, 2 to 16");
  util::MapEnv none;
  const auto n = file_parsers::walk_thread_count(none);
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, 16u);
  for (const auto& [raw, want] :
       std::vector<std::pair<std::string, std::size_t>>{{"0", 1}, {"1", 1}, {"500", 64}}) {
    util::MapEnv env({{"TARNWELL_WALK_THREADS", raw}});
    EXPECT_EQ(file_parsers::walk_thread_count(env), want) << raw;
  }
  // Retention off at 0, as its row says.
  EXPECT_NE(rows.at("TARNWELL_FINDINGS_RETENTION_DAYS").first.find("`0` turns the sweep off"),
            std::string::npos);
  ScopedEnv off("TARNWELL_FINDINGS_RETENTION_DAYS", "0");
  EXPECT_FALSE(retention_settings_from_env().has_value());
}

}  // namespace
}  // namespace tarnwell::server
