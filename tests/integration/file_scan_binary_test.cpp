// A directory scan through the real binary, run by an unprivileged user so
// that a directory of the tree cannot be listed.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "scan_e2e_support.hpp"

namespace tarnwell::integration {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(FileScanBinary, DirectoryScanOverEventsAsAnUnprivilegedUser) {
  char tmpl[] = "/tmp/tw-fsb-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path base = tmpl;
  const fs::path tree = base / "tree";
  // Card numbers: 4111111111111111 passes the Luhn check, 4111111111111112 does not.
  write_file(tree / "customers.csv",
             "name,email,card\nAnn,ann@example.com,4111111111111111\nBob,bob@example.org,4111111111111112\n");
  write_file(tree / "sub" / "events.jsonl",
             "{\"user\":{\"email\":\"cy@example.net\"}}\n{\"user\":{\"id\":3}}\n");
  write_file(tree / "sub" / "app.log", "10:00:00 login user=di@example.com\n");
  write_file(tree / "node_modules" / "lib.csv", "email\nhidden@example.com\n");
  write_file(tree / "big.csv", std::string(4096, 'x'));
  write_file(tree / "locked" / "secret.csv", "email\nlocked@example.com\n");
  fs::create_directories(base / "out");
  ::chown((base / "out").c_str(), kNobody, kNobody);
  fs::permissions(base, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(tree / "locked", fs::perms::owner_all);
  const fs::path result_file = base / "out" / "result.json";

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(90);
    json out;
    {
      ServerProcess server;
      SessionEvents events(server, "");
      if (!events.open()) ::_exit(91);
      json args = {{"dirPath", tree.string()},
                   {"config", {{"maxFileSize", 1024}, {"excludePatterns", {"node_modules"}}}}};
      out["reply"] = invoke(server, "scan_directory", args);
      auto id = out["reply"]["data"].value("session_id", "");
      auto done = events.wait_for([&](const SseEvent& e) {
        return e.name == "scan-complete" && e.data.value("session_id", "") == id;
      });
      out["events"] = json::array();
      for (const auto& e : events.seen())
        if (e.data.value("session_id", "") == id)
          out["events"].push_back({{"name", e.name}, {"data", e.data}});
      out["complete"] = done.has_value();
      out["preview"] = invoke(server, "get_directory_scan_preview", args);
      out["cancel"] = invoke(server, "cancel_scan", {{"sessionId", id}});
      out["schema"] = invoke(server, "get_file_schema", {{"filePath", (tree / "customers.csv").string()}});
      out["single"] = json::array();
      for (const char* f : {"customers.csv", "sub/events.jsonl", "sub/app.log"})
        out["single"].push_back(invoke(server, "scan_file", {{"filePath", (tree / f).string()}}));
    }
    std::ofstream(result_file) << out.dump();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  json out = json::parse(slurp(result_file));
  std::error_code ec;
  fs::permissions(tree / "locked", fs::perms::owner_all, ec);
  fs::remove_all(base, ec);

  const auto& reply = out["reply"];
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["directory"], tree.string());
  EXPECT_EQ(reply["data"]["file_count"], 3);
  EXPECT_EQ(reply["data"]["skipped_files"], 1);  // the locked directory
  ASSERT_EQ(out["complete"], true);

  const auto& events = out["events"];
  ASSERT_EQ(events.size(), 4u) << events.dump();
  std::set<std::string> files;
  for (int i = 0; i < 3; ++i) {
    const auto& e = events[static_cast<std::size_t>(i)];
    EXPECT_EQ(e["name"], "scan-progress");
    EXPECT_EQ(e["data"]["progress"]["files_completed"], i + 1);
    EXPECT_FALSE(e["data"]["progress"].contains("error"));
    files.insert(e["data"]["progress"]["current_file"]);
  }
  EXPECT_EQ(files, (std::set<std::string>{"customers.csv", "events.jsonl", "app.log"}));
  const auto& done = events[3];
  EXPECT_EQ(done["name"], "scan-complete");
  EXPECT_EQ(done["data"]["files_scanned"], 3);
  EXPECT_EQ(done["data"]["files_failed"], 0);
  EXPECT_EQ(done["data"]["scan_type"], "directory");
  // The session counts what scanning each file alone reports.
  std::size_t single_total = 0;
  std::set<std::pair<std::string, std::string>> found;
  for (const auto& r : out["single"]) {
    ASSERT_EQ(r["success"], true) << r.dump();
    single_total += r["data"]["findings"].size();
    for (const auto& f : r["data"]["findings"]) found.emplace(f["pii_type"], f["matched_value"]);
  }
  EXPECT_EQ(done["data"]["total_findings"], single_total);
  EXPECT_EQ(done["data"]["findings_count"], single_total);
  for (const char* email : {"ann@example.com", "bob@example.org", "cy@example.net", "di@example.com"})
    EXPECT_TRUE(found.count({"email", email})) << email;
  EXPECT_TRUE(found.count({"credit_card", "4111111111111111"}));
  EXPECT_FALSE(found.count({"credit_card", "4111111111111112"}));
  EXPECT_FALSE(found.count({"email", "hidden@example.com"}));
  EXPECT_FALSE(found.count({"email", "locked@example.com"}));

  EXPECT_EQ(out["preview"]["data"]["file_count"], 3);
  EXPECT_EQ(out["preview"]["data"]["skipped_count"], 1);  // big.csv
  EXPECT_EQ(out["cancel"]["data"], true);
  EXPECT_EQ(out["schema"]["data"]["total_rows"], 2);
}

}  // namespace
}  // namespace tarnwell::integration
