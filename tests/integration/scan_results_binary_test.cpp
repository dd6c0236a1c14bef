// The scan-history and file-saving commands through the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "server_process.hpp"

namespace tarnwell::integration {
namespace {

using nlohmann::json;

TEST(ScanResultsBinary, HistoryReadsAndSavedFilesOverHttp) {
  ServerProcess server;
  const std::string tok = "x-tarnwell-token: " + server.token();
  auto invoke = [&](const std::string& cmd, const json& args) {
    auto r = server.curl({"-H", tok, "-H", "content-type: application/json", "--data", args.dump(),
                          server.url("/api/v1/invoke/" + cmd)});
    auto doc = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << cmd << ": " << r.body;
    return doc;
  };

  EXPECT_EQ(invoke("get_scan_sessions", json::object()),
            (json{{"success", true}, {"data", json::array()}, {"error", nullptr}}));
  auto page = invoke("get_scan_results", {{"sessionId", "none"}, {"pageSize", 10}});
  EXPECT_EQ(page["data"]["total_pages"], 1);
  EXPECT_EQ(page["data"]["page_size"], 10);
  EXPECT_EQ(invoke("get_scan_results", json::object())["error"], "sessionId required");
  EXPECT_EQ(invoke("export_results", {{"sessionId", "none"}})["error"],
            "Session 'none' not found or has no findings");
  EXPECT_EQ(invoke("get_session_aggregates", json::object())["data"], json::array());
  EXPECT_EQ(invoke("get_framework_breakdown", json::object())["data"], json::object());

  EXPECT_EQ(invoke("save_text_file", {{"path", "notes.txt"}, {"data", "hello"}})["success"], true);
  const auto saved = server.dir() / "data" / "exports" / "notes.txt";
  EXPECT_EQ(slurp(saved), "hello");
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(invoke("save_binary_file", {{"path", "../escape.bin"}, {"data", {1, 2}}})["error"],
            "path must stay inside the export directory: ../escape.bin");
  EXPECT_FALSE(std::filesystem::exists(server.dir() / "data" / "escape.bin"));
}

}  // namespace
}  // namespace tarnwell::integration
