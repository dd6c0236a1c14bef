#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "handlers/file.hpp"
#include "server_test_support.hpp"
#include "util/env.hpp"
#include "util/json_write.hpp"

namespace tarnwell::server::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Card numbers: the first passes the Luhn check, the second does not.
constexpr const char* kValidCard = "4111111111111111";
constexpr const char* kInvalidCard = "4111111111111112";

std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

class FileHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-fh-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    state_ = testing::make_state();
    events_.emplace(state_->events.subscribe());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // The events of one session up to and including its scan-complete.
  std::vector<ServerEvent> session_events(const std::string& id) {
    std::vector<ServerEvent> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = events_->try_recv();
      if (r.status != decltype(r.status)::Message) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if (r.value->payload.value("session_id", "") != id) continue;
      out.push_back(std::move(*r.value));
      if (out.back().kind == ServerEvent::Kind::ScanComplete) return out;
    }
    ADD_FAILURE() << "no scan-complete for " << id;
    return out;
  }

  std::string people_csv() {
    return write("people.csv", std::string("name,email,card,note\n") + "Ann,ann@example.com," + kValidCard +
                                   ",ok\n" + "Bob,bob@example.org," + kInvalidCard + ",\n" +
                                   "Cy,none,12,x\n");
  }

  fs::path dir_;
  std::shared_ptr<AppState> state_;
  std::optional<EventReceiver> events_;
};

TEST_F(FileHandlersTest, ScanFileReportsEveryFindingOfTheFile) {
  auto path = people_csv();
  auto r = scan_file(*state_, json{{"file_path", path}, {"mode", "llm"}});
  ASSERT_TRUE(r.ok()) << r.error();
  const json& reply = *r;
  EXPECT_EQ(keys_of(reply),
            (std::vector<std::string>{"error", "file_name", "findings", "format", "scan_duration_ms",
                                      "session_id", "total_rows_scanned"}));
  EXPECT_EQ(reply["error"], nullptr);
  EXPECT_EQ(reply["file_name"], "people.csv");
  EXPECT_EQ(reply["format"], "CSV");
  EXPECT_EQ(reply["total_rows_scanned"], 12);
  bool ann_email = false, bob_email = false, valid_card = false, invalid_card = false;
  for (const auto& f : reply["findings"]) {
    EXPECT_EQ(f["host_id"], "file:people.csv");
    EXPECT_EQ(f["host_name"], "people.csv");
    EXPECT_EQ(f["database_name"], "CSV");
    EXPECT_EQ(f["compliance_tags"], json::array({"file-scan"}));
    if (f["pii_type"] == "email" && f["matched_value"] == "ann@example.com") {
      ann_email = true;
      EXPECT_EQ(f["table_name"], "row_0");
      EXPECT_EQ(f["column_name"], "email");
    }
    if (f["pii_type"] == "email" && f["matched_value"] == "bob@example.org") {
      bob_email = true;
      EXPECT_EQ(f["table_name"], "row_1");
    }
    if (f["pii_type"] == "credit_card") (f["matched_value"] == kValidCard ? valid_card : invalid_card) = true;
  }
  EXPECT_TRUE(ann_email && bob_email);
  EXPECT_TRUE(valid_card);
  EXPECT_FALSE(invalid_card);

  auto events = session_events(reply["session_id"]);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (json{{"findings_count", reply["findings"].size()},
                                     {"scan_type", "file"},
                                     {"session_id", reply["session_id"]},
                                     {"total_findings", reply["findings"].size()}}));

  // The category filter keeps e-mails only; one unreadable element turns it off.
  auto emails = scan_file(*state_, json{{"file_path", path}, {"pii_categories", {"email"}}});
  ASSERT_TRUE(emails.ok());
  EXPECT_EQ((*emails)["findings"].size(), 2u);
  auto unfiltered = scan_file(*state_, json{{"file_path", path}, {"pii_categories", {"email", 5}}});
  EXPECT_EQ((*unfiltered)["findings"].size(), reply["findings"].size());
}

TEST_F(FileHandlersTest, ScanFileArgumentAndPathErrors) {
  auto good = people_csv();
  write("sub/notes.md", "x");
  auto link = dir_ / "link.csv";
  fs::create_symlink(good, link);
  struct Case {
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json::object(), "filePath required"},
      {nullptr, "filePath required"},
      {json{{"file_path", 7}}, "filePath required"},
      {json{{"file_path", "   "}}, "filePath required"},
      {json{{"filePath", 1}, {"file_path", good}}, "filePath required"},
      {json{{"file_path", (dir_ / "missing.csv").string()}},
       "File does not exist: " + (dir_ / "missing.csv").string()},
      {json{{"file_path", (dir_ / "sub").string()}}, "File does not exist: " + (dir_ / "sub").string()},
      {json{{"file_path", (dir_ / "sub/notes.md").string()}}, "Unsupported file format: md"},
  };
  for (const auto& c : cases) {
    auto r = scan_file(*state_, c.args);
    ASSERT_FALSE(r.ok()) << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.args.dump();
    auto s = get_file_schema(*state_, c.args);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error);
  }
  auto via_link = scan_file(*state_, json{{"file_path", link.string()}});
  ASSERT_TRUE(via_link.ok());
  EXPECT_EQ((*via_link)["file_name"], "people.csv");  // resolved to the target

  // A file above the size limit is refused unread (a sparse file reads as zeros).
  auto big = write("big.csv", "");
  fs::resize_file(big, 524288001);
  auto too_big = scan_file(*state_, json{{"file_path", big}});
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), "File too large: 524288001 bytes (limit 524288000)");
}

TEST_F(FileHandlersTest, EmptyFilesAndSchemaReplies) {
  auto empty = write("empty.jsonl", "");
  auto r = scan_file(*state_, json{{"file_path", empty}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["findings"], json::array());
  EXPECT_EQ((*r)["total_rows_scanned"], 0);
  EXPECT_EQ((*r)["format"], "JSON");
  ASSERT_EQ(session_events((*r)["session_id"]).at(0).payload["total_findings"], 0);

  auto schema = get_file_schema(*state_, json{{"file_path", people_csv()}});
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ(keys_of(*schema), (std::vector<std::string>{"columns", "encoding", "file_name", "file_size_bytes",
                                                        "format", "total_rows"}));
  EXPECT_EQ((*schema)["total_rows"], 3);
  EXPECT_EQ(keys_of((*schema)["columns"][0]),
            (std::vector<std::string>{"data_type", "name", "sample_values"}));
  EXPECT_EQ((*schema)["columns"][3]["sample_values"], json({"ok", "", "x"}));

  // Values of JSON null, booleans and numbers are scanned as their JSON text.
  auto typed = write("typed.jsonl", "{\"a\":null,\"b\":true,\"c\":4111111111111111,\"d\":\"ab\"}\n");
  auto t = scan_file(*state_, json{{"file_path", typed}});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)["total_rows_scanned"], 4);
  bool card = false;
  for (const auto& f : (*t)["findings"])
    card = card || (f["column_name"] == "c" && f["pii_type"] == "credit_card");
  EXPECT_TRUE(card);
}

TEST(FileHelpers, HumanSizeAndArgumentReaders) {
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KB"},        {1536, "1.5 KB"},
      {5000000, "4.8 MB"}, {524288000, "500.0 MB"}, {1073741824, "1.00 GB"}, {1610612736, "1.50 GB"},
  };
  for (const auto& [n, text] : sizes) EXPECT_EQ(human_size(n), text) << n;
  EXPECT_EQ(scan_mode_arg(json{{"mode", "hybrid"}}), models::ScanMode::Hybrid);
  EXPECT_EQ(scan_mode_arg(json{{"mode", "HYBRID"}}), models::ScanMode::Regex);
  EXPECT_EQ(scan_mode_arg(nullptr), models::ScanMode::Regex);
  EXPECT_EQ(parse_pii_categories_arg(json{{"pii_categories", {"email", {{"custom", "badge"}}}}}).size(), 2u);
  EXPECT_TRUE(parse_pii_categories_arg(json{{"pii_categories", "email"}}).empty());
  EXPECT_TRUE(parse_pii_categories_arg(json{{"pii_categories", {"no_such_type"}}}).empty());
}

TEST_F(FileHandlersTest, ScanFilesSessionCountsFailedFiles) {
  auto a = people_csv();
  auto b = write("b.txt", "contact=zed@example.net\n");
  auto md = write("c.md", "x");
  auto r = scan_files(*state_, json{{"file_paths", {a, (dir_ / "gone.csv").string(), md, b}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(keys_of(*r),
            (std::vector<std::string>{"file_count", "session_id", "total_size_bytes", "total_size_human"}));
  EXPECT_EQ((*r)["file_count"], 3);
  auto events = session_events((*r)["session_id"]);
  ASSERT_EQ(events.size(), 4u);
  const auto& failed = events[1].payload["progress"];
  EXPECT_EQ(failed["current_file"], "c.md");
  EXPECT_EQ(failed["error"], "Unsupported file format: md");
  EXPECT_FALSE(events[0].payload["progress"].contains("error"));
  EXPECT_EQ(events[2].payload["progress"]["scan_type"], "batch");
  const auto& done = events[3].payload;
  EXPECT_EQ(keys_of(done), (std::vector<std::string>{"files_failed", "files_scanned", "findings_count",
                                                     "scan_type", "session_id", "total_findings"}));
  EXPECT_EQ(done["files_failed"], 1);
  EXPECT_EQ(done["files_scanned"], 3);
  EXPECT_GE(done["total_findings"].get<int>(), 4);
  EXPECT_FALSE(file_scan_cancellations().running((*r)["session_id"]));

  struct Case {
    json args;
    const char* error;
  };
  const Case cases[] = {
      {json::object(), "filePaths required"},
      {json{{"file_paths", a}}, "filePaths required"},
      {json{{"file_paths", {a, 3}}}, "filePaths required"},
      {json{{"file_paths", json::array()}}, "No valid files found"},
      {json{{"file_paths", {dir_.string(), (dir_ / "gone").string()}}}, "No valid files found"},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_files(*state_, c.args).error(), c.error) << c.args.dump();
}

TEST_F(FileHandlersTest, ScanDirectoryProgressAndReply) {
  write("tree/a.csv", "email\nx@example.com\n");
  write("tree/sub/b.jsonl", "{\"mail\":\"y@example.com\"}\n");
  write("tree/sub/c.log", "user=z@example.com\n");
  write("tree/skip.txt", "excluded by extension");
  auto given = (dir_ / "tree").string() + "/";
  auto r = scan_directory(
      *state_, json{{"dir_path", given}, {"config", {{"include_extensions", {"csv", "jsonl", "log"}}}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"directory", "file_count", "session_id", "skipped_files",
                                                   "total_size_bytes", "total_size_human"}));
  EXPECT_EQ((*r)["directory"], given);
  EXPECT_EQ((*r)["file_count"], 3);
  EXPECT_EQ((*r)["skipped_files"], 0);
  auto events = session_events((*r)["session_id"]);
  ASSERT_EQ(events.size(), 4u);
  std::vector<std::string> percentages;
  for (int i = 0; i < 3; ++i) {
    const auto& p = events[static_cast<std::size_t>(i)].payload["progress"];
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{"current_file", "files_completed", "percentage",
                                                    "scan_type", "status", "total_files", "total_findings"}));
    EXPECT_EQ(p["files_completed"], i + 1);
    EXPECT_EQ(p["status"], "running");
    EXPECT_EQ(p["scan_type"], "directory");
    percentages.push_back(util::json_compact(p["percentage"]));
  }
  EXPECT_EQ(percentages, (std::vector<std::string>{"33.33333333333333", "66.66666666666666", "100.0"}));
  EXPECT_EQ(events[3].payload["findings_count"], 4);  // the log line and its user= value
  EXPECT_EQ(events[3].payload["files_failed"], 0);

  // A relative path is resolved against the working directory and replied as given.
  auto relative = fs::relative(dir_ / "tree", fs::current_path()).string();
  auto rel = scan_directory(*state_, json{{"dirPath", relative}});
  ASSERT_TRUE(rel.ok()) << rel.error();
  EXPECT_EQ((*rel)["directory"], relative);
  EXPECT_EQ((*rel)["file_count"], 4);
  EXPECT_EQ(session_events((*rel)["session_id"]).back().payload["files_scanned"], 4);

  auto preview = get_directory_scan_preview(
      *state_, json{{"dir_path", given}, {"config", {{"include_extensions", {"csv", "jsonl", "log"}}}}});
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(*preview, (json{{"file_count", 3},
                            {"skipped_count", 1},
                            {"total_size_bytes", (*r)["total_size_bytes"]},
                            {"total_size_human", (*r)["total_size_human"]}}));
}

TEST_F(FileHandlersTest, DirectoryCommandErrors) {
  write("only/skip.txt", "x");
  auto missing = (dir_ / "missing").string();
  auto file = write("f.csv", "a\n");
  struct Case {
    Result<json> (*command)(AppState&, const json&);
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {scan_directory, json::object(), "dirPath required"},
      {scan_directory, json{{"dirPath", 3}, {"dir_path", dir_.string()}}, "dirPath required"},
      {scan_directory, json{{"dir_path", missing}}, "Directory does not exist: " + missing},
      {scan_directory, json{{"dir_path", file}}, "Directory does not exist: " + file},
      {scan_directory,
       json{{"dir_path", (dir_ / "only").string()}, {"config", {{"include_extensions", {"csv"}}}}},
       "No scannable files found"},
      {scan_directory, json{{"dir_path", dir_.string()}, {"config", nullptr}},
       "invalid scan config: invalid type: null, expected struct BatchScanConfig"},
      {get_directory_scan_preview, json{{"dir_path", missing}, {"config", {{"max_depth", "2"}}}},
       "invalid scan config: invalid type: string \"2\", expected u64"},
      {get_directory_scan_preview, json{{"dir_path", missing}}, "Directory does not exist: " + missing},
      {cancel_scan, json{{"session_id", 4}}, "sessionId required"},
  };
  for (const auto& c : cases) {
    auto r = c.command(*state_, c.args);
    ASSERT_FALSE(r.ok()) << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.args.dump();
  }
  auto empty_ok = get_directory_scan_preview(
      *state_, json{{"dir_path", (dir_ / "only").string()}, {"config", json::object()}});
  ASSERT_TRUE(empty_ok.ok());
  EXPECT_EQ((*empty_ok)["file_count"], 1);
}

TEST_F(FileHandlersTest, CancellationStopsBeforeTheNextFileAndOnlyForRunningSessions) {
  auto& registry = file_scan_cancellations();
  EXPECT_EQ(*cancel_scan(*state_, json{{"session_id", "not-a-session"}}), true);
  EXPECT_FALSE(registry.running("not-a-session"));

  FileScanSession s;
  s.session_id = "cancelled-early";
  s.paths = {people_csv(), people_csv()};
  registry.register_session(s.session_id);
  EXPECT_EQ(*cancel_scan(*state_, json{{"sessionId", s.session_id}}), true);
  run_file_scan(state_, s);
  auto events = session_events(s.session_id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["files_scanned"], 0);
  EXPECT_FALSE(registry.running(s.session_id));  // the id leaves when the session ends

  // A finished session's id is not remembered: the same id runs to the end.
  registry.register_session(s.session_id);
  run_file_scan(state_, s);
  events = session_events(s.session_id);
  EXPECT_EQ(events.back().payload["files_scanned"], 2);

  // The drain stops every running session before its next file.
  std::vector<std::string> many(200, people_csv());
  auto r = scan_files(*state_, json{{"file_paths", many}});
  ASSERT_TRUE(r.ok());
  stop_file_scans(std::chrono::seconds(30));
  EXPECT_EQ(registry.running_count(), 0u);
  events = session_events((*r)["session_id"]);
  EXPECT_LT(events.back().payload["files_scanned"].get<int>(), 200);
}

TEST_F(FileHandlersTest, VanishedFilesAndNamesThatAreNotUtf8) {
  write("odd/\xff\xfe.csv", "email\nodd@example.com\n");
  auto r = scan_directory(*state_, json{{"dir_path", (dir_ / "odd").string()}});
  ASSERT_TRUE(r.ok()) << r.error();
  auto events = session_events((*r)["session_id"]);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["progress"]["current_file"], "file");
  EXPECT_EQ(events[1].payload["total_findings"], 1);
  util::json_compact(events[0].payload);  // the payload is valid text

  // A file gone between the walk and its turn is a failed file, logged and counted.
  FileScanSession s;
  s.session_id = "vanished";
  s.paths = {(dir_ / "gone.csv").string(), people_csv()};
  s.scan_type = FileScanType::Directory;
  file_scan_cancellations().register_session(s.session_id);
  run_file_scan(state_, s);
  events = session_events(s.session_id);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload["progress"]["error"],
            "Failed to read schema from " + (dir_ / "gone.csv").string() +
                ": Failed to read file: No such file or directory (os error 2)");
  EXPECT_EQ(events[0].payload["progress"]["files_completed"], 1);
  EXPECT_FALSE(events[1].payload["progress"].contains("error"));
  EXPECT_EQ(events[2].payload["files_failed"], 1);
  EXPECT_EQ(events[2].payload["files_scanned"], 2);
}

TEST_F(FileHandlersTest, UnlistableSubdirectoryCountsAsSkipped) {
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  write("t/a.csv", "email\nx@example.com\n");
  write("t/locked/b.csv", "email\ny@example.com\n");
  fs::permissions(dir_ / "t" / "locked", fs::perms::owner_all);
  auto root = (dir_ / "t").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
    util::MapEnv env{{"TARNWELL_WALK_THREADS", "1"}};
    util::ScopedEnvSource scoped(env);
    auto state = testing::make_state();
    auto r = scan_directory(*state, json{{"dir_path", root}});
    if (!r.ok()) ::_exit(1);
    if ((*r)["skipped_files"] != 1 || (*r)["file_count"] != 1) ::_exit(2);
    stop_file_scans(std::chrono::seconds(30));
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarnwell::server::handlers
