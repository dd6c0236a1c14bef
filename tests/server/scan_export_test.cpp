// Exports of a small fixture in every format, the mask and CSV quoting, and
// the file-saving commands' confinement to the export directory.
#include "handlers/scan_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "scan_fixture.hpp"
#include "server_test_support.hpp"

namespace tarnwell::server::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using storage::testing::file_mode;
using storage::testing::read_file;

class ScanExport : public ScanStoreTest {
 protected:
  void add_fixture() {
    add_session("s1", "2025-03-01T10:00:00+00:00", 2, R"(["db-one"])", R"(["IN","US"])");
    add_finding({.id = "a",
                 .session = "s1",
                 .column = "=cmd",
                 .severity = "High",
                 .matched = "  alice@example.com ",
                 .confidence = 150,
                 .timestamp = "2025-03-01T10:15:42.5+00:00",
                 .row_number = 7});
    add_finding({.id = "b",
                 .session = "s1",
                 .database = "hr",
                 .column = "say \"hi\"",
                 .pii_type = "custom_thing",
                 .severity = "low",
                 .matched = "1234",
                 .confidence = -5,
                 .timestamp = "2025-03-01 10:00:00+00:00",
                 .tags = "[]"});
  }
};

TEST_F(ScanExport, CsvExportIsMaskedQuotedAndExact) {
  add_fixture();
  auto r = ok("export_results", {{"session_id", "s1"}, {"format", "CSV"}});
  ASSERT_TRUE(r.is_string());
  EXPECT_EQ(
      r.get<std::string>(),
      "host_name,database_name,table_name,column_name,pii_type,severity,matched_value,confidence,"
      "scan_timestamp,country_code,scan_session_id,compliance_tags\n"
      "\"db-one\",\"crm\",\"customers\",\"'=cmd\",\"email\",\"medium\",\"***.com\",\"100\","
      "\"2025-03-01T10:15:42.500+00:00\",\"\",\"s1\",\"GDPR;CCPA\"\n"
      "\"db-one\",\"hr\",\"customers\",\"say \"\"hi\"\"\",\"{\"\"custom\"\":\"\"custom_thing\"\"}\",\"low\","
      "\"****\",\"0\",\"2025-03-01T10:00:00+00:00\",\"\",\"s1\",\"\"\n");
}

TEST_F(ScanExport, JsonExportHoldsMaskedCopiesOnly) {
  add_fixture();
  // A format that is not text means JSON.
  auto r = ok("export_results", {{"sessionId", "s1"}, {"format", 3}});
  ASSERT_TRUE(r.is_string());
  const std::string text = r.get<std::string>();
  EXPECT_EQ(text.find("alice@example.com"), std::string::npos);
  EXPECT_NE(text.find("\n  {\n    \"id\": \"a\""), std::string::npos) << text;
  auto list = json::parse(text);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["matched_value"], "***.com");
  EXPECT_EQ(list[1]["matched_value"], "****");
  EXPECT_EQ(list[0]["row_number"], 7);
  EXPECT_TRUE(list[1]["row_number"].is_null());
  for (const auto& f : list) {
    EXPECT_EQ(f["scan_session_id"], "s1");
    EXPECT_EQ(f["is_masked"], true);
    for (const char* absent : {"country_code", "sector", "last_modified_at", "full_row"})
      EXPECT_FALSE(f.contains(absent)) << absent;
  }
  EXPECT_EQ(list[1]["pii_type"], (json{{"custom", "custom_thing"}}));
  EXPECT_EQ(list[0]["severity"], "medium");
  EXPECT_EQ(list[1]["confidence"], 0);
}

TEST_F(ScanExport, StoredCustomTypesKeepTheirNames) {
  add_session("s1", "2025-03-01T10:00:00+00:00");
  add_finding({.id = "a", .session = "s1", .pii_type = R"({"custom":"Loyalty ID"})"});
  auto list = json::parse(ok("export_results", {{"session_id", "s1"}}).get<std::string>());
  EXPECT_EQ(list[0]["pii_type"], (json{{"custom", "Loyalty ID"}}));
  auto csv = ok("export_results", {{"session_id", "s1"}, {"format", "csv"}}).get<std::string>();
  EXPECT_NE(csv.find(R"("{""custom"":""Loyalty ID""}")"), std::string::npos) << csv;
}

TEST_F(ScanExport, ErrorsComeInTheirOrder) {
  add_fixture();
  EXPECT_EQ(fails("export_results", {{"sessionId", 5}, {"session_id", "s1"}}), "sessionId required");
  EXPECT_EQ(fails("export_results", nullptr), "sessionId required");
  EXPECT_EQ(fails("export_results", {{"session_id", "s1"}, {"format", "XML"}}),
            "Unsupported export format: xml");
  // No findings wins over an unsupported format.
  EXPECT_EQ(fails("export_results", {{"session_id", "none"}, {"format", "xml"}}),
            "Session 'none' not found or has no findings");
}

TEST_F(ScanExport, ReportFormatsRenderTheMaskedReport) {
  add_fixture();
  auto text = [&](const char* format) {
    return ok("export_results", {{"session_id", "s1"}, {"format", format}}).get<std::string>();
  };
  const auto doc = json::parse(text("report-json"));
  EXPECT_EQ(doc["session_id"], "s1");
  EXPECT_EQ(doc["connection_country"], "IN, US");
  EXPECT_EQ(doc["selected_patterns"], json::array({"email"}));
  EXPECT_EQ(doc["scan_details"]["database_count"], 2);
  EXPECT_EQ(doc["scan_details"]["table_count"], 2);
  EXPECT_EQ(doc["scan_details"]["started_at"], "2025-03-01T10:00:00+00:00");
  EXPECT_EQ(doc["scan_details"]["host_names"], json::array({"db-one"}));
  EXPECT_EQ(doc["sector"], "other");
  EXPECT_EQ(doc["clean_tables"], json::array());
  EXPECT_EQ(doc["findings_by_regulation"]["GDPR"][0]["display_value"], "***.com");

  const std::string csv = text("report-csv");
  EXPECT_TRUE(csv.starts_with(
      "regulation,database,table,column,pii_type,severity,confidence,display_value,scan_timestamp\n"));
  EXPECT_NE(csv.find("\"'=cmd\""), std::string::npos) << csv;

  // Both HTML names give the plain page, and neither shows the stored value.
  for (const char* format : {"report-html", "HTML"}) {
    const std::string page = text(format);
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n")) << format;
    EXPECT_EQ(page.find("alice@example.com"), std::string::npos) << format;
    EXPECT_NE(page.find("***.com"), std::string::npos) << format;
    EXPECT_EQ(page.find("Signed HTML"), std::string::npos) << format;
  }
  for (const char* format : {"report-json", "report-csv"})
    EXPECT_EQ(text(format).find("alice"), std::string::npos) << format;

  // Without its session row the report still has the counts, and no country.
  {
    auto g = db_->lock();
    ASSERT_TRUE(g->execute_batch("PRAGMA foreign_keys=OFF; DELETE FROM scan_sessions_history; "
                                 "PRAGMA foreign_keys=ON;")
                    .ok());
  }
  const auto bare = json::parse(text("report-json"));
  EXPECT_TRUE(bare["connection_country"].is_null());
  EXPECT_TRUE(bare["scan_details"]["started_at"].is_null());
  EXPECT_EQ(bare["selected_patterns"], json::array());
  EXPECT_EQ(bare["scan_details"]["table_count"], 2);
}

class SaveFiles : public ScanStoreTest {
 protected:
  void SetUp() override {
    ScanStoreTest::SetUp();
    exports_ = dir_ / "exports-here";
    fs::create_directories(exports_);
    env_.emplace("TARNWELL_EXPORT_DIR", exports_.string());
  }
  fs::path exports_;
  std::optional<ScopedEnv> env_;
};

TEST_F(SaveFiles, WritesInsideTheExportDirectoryPrivately) {
  EXPECT_TRUE(ok("save_text_file", {{"path", "report.txt"}, {"data", "first"}}).is_null());
  EXPECT_EQ(read_file(exports_ / "report.txt"), "first");
  EXPECT_EQ(file_mode(exports_ / "report.txt"), 0600u);
  EXPECT_TRUE(ok("save_text_file", {{"path", "report.txt"}, {"data", "2"}}).is_null());
  EXPECT_EQ(read_file(exports_ / "report.txt"), "2");

  fs::create_directories(exports_ / "sub");
  const fs::path abs = exports_ / "sub" / "data.bin";
  EXPECT_TRUE(ok("save_binary_file", {{"path", abs.string()}, {"data", {0, 255, 10}}}).is_null());
  EXPECT_EQ(read_file(abs), std::string("\x00\xff\n", 3));
  EXPECT_EQ(file_mode(abs), 0600u);
  EXPECT_TRUE(ok("save_binary_file", {{"path", "sub/empty.bin"}, {"data", json::array()}}).is_null());
  EXPECT_EQ(fs::file_size(exports_ / "sub" / "empty.bin"), 0u);

  // No temporary files are left behind.
  std::size_t entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(exports_)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 3u);
}

TEST_F(SaveFiles, RefusesPathsThatLeaveTheExportDirectory) {
  std::ofstream(dir_ / "victim.txt") << "keep";
  fs::create_symlink(dir_ / "victim.txt", exports_ / "link.txt");
  fs::create_directory_symlink(dir_.path(), exports_ / "out");
  const std::string inside = "path must stay inside the export directory: ";
  const std::string outside_abs = (dir_ / "victim.txt").string();
  const std::pair<std::string, std::string> cases[] = {
      {"../victim.txt", inside + "../victim.txt"},
      {"sub/../../victim.txt", inside + "sub/../../victim.txt"},
      {outside_abs, inside + outside_abs},
      {"out/victim.txt", inside + "out/victim.txt"},
      {"link.txt", "path must not be a symbolic link: link.txt"},
      {"/", "path must include a parent directory"},
      {"", "path must include a parent directory"},
      {"missing/x.txt", "parent directory does not exist: missing"},
  };
  for (const auto& [path, error] : cases) {
    EXPECT_EQ(fails("save_text_file", {{"path", path}, {"data", "x"}}), error) << path;
    EXPECT_EQ(fails("save_binary_file", {{"path", path}, {"data", {1}}}), error) << path;
  }
  EXPECT_EQ(read_file(dir_ / "victim.txt"), "keep");
}

TEST_F(SaveFiles, ArgumentErrors) {
  EXPECT_EQ(fails("save_text_file", {{"data", "x"}}), "path required");
  EXPECT_EQ(fails("save_text_file", {{"path", 1}, {"data", "x"}}), "path required");
  EXPECT_EQ(fails("save_text_file", {{"path", "a.txt"}, {"data", {1}}}), "data required");
  EXPECT_EQ(fails("save_binary_file", nullptr), "path required");
  for (const json& bad :
       {json{256}, json{-1}, json{1.5}, json("abc"), json(nullptr), json(true), json{{"a", 1}}})
    EXPECT_EQ(fails("save_binary_file", {{"path", "a.bin"}, {"data", bad}}), "data required") << bad.dump();
  EXPECT_EQ(fails("save_binary_file", {{"path", "a.bin"}}), "data required");
  EXPECT_FALSE(fs::exists(exports_ / "a.bin"));
}

TEST_F(ScanExport, DefaultExportDirectoryIsBesideTheStore) {
  ScopedEnv unset("TARNWELL_EXPORT_DIR", std::nullopt);
  EXPECT_TRUE(ok("save_text_file", {{"path", "r.csv"}, {"data", "x"}}).is_null());
  EXPECT_EQ(read_file(dir_ / "exports" / "r.csv"), "x");
  EXPECT_EQ(file_mode(dir_ / "exports"), 0700u);
}

}  // namespace
}  // namespace tarnwell::server::testing
