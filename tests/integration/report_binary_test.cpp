// Reports from the real binary, checked by tools outside the project: the
// signed export by the openssl command (hashes and the Ed25519 signature),
// the pages by headless Chromium without any network (console, resources,
// the values in the parsed page).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "server_process.hpp"
#include "storage/database.hpp"
#include "util/encoding.hpp"

namespace tarnwell::integration {
namespace {

using nlohmann::json;

const char* const kSecrets[] = {"4111111111111111", "hunter2-Secret!", "sk_live_ABCDEFGHIJ0123456789"};

class ReportBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::OpenOptions opts;
    opts.secrets_key = "integration-test-key-0123456789abcdef";
    auto store = storage::open_database(server_.dir() / "data" / "tarnwell.db", opts);
    ASSERT_TRUE(store.ok()) << store.error();
    auto g = store.value()->lock();
    auto s = g->execute(
        "INSERT INTO scan_sessions_history (id, host_ids, host_names, host_ips, mode, status, "
        "findings_count, "
        "created_at, completed_at, scan_country_codes, selected_patterns_json) VALUES ('sess-42', "
        "'[\"h1\"]', "
        "'[\"db-one\"]', '[\"10.0.0.1\"]', 'full', 'completed', 4, '2025-03-01T10:00:00+00:00', "
        "'2025-03-01 10:20:00', '[\"IN\"]', '[\"credit_card\",\"password\"]')");
    ASSERT_TRUE(s.ok()) << s.error();
    const std::pair<const char*, const char*> rows[] = {
        {"credit_card", kSecrets[0]}, {"password", kSecrets[1]}, {"api_key", kSecrets[2]}};
    int n = 0;
    for (const auto& [type, value] : rows) {
      auto r = g->execute(
          "INSERT INTO scan_findings_history (id, session_id, host_id, host_name, database_name, table_name, "
          "column_name, pii_type, severity, matched_value, confidence, scan_timestamp, compliance_tags) "
          "VALUES "
          "(?1, 'sess-42', 'h1', 'db-one', 'crm', ?2, '<b>col</b>', ?3, 'critical', ?4, 90, "
          "'2025-03-01T10:15:42+00:00', '[]')",
          {"f" + std::to_string(n++), std::string("t_") + type, type, value});
      ASSERT_TRUE(r.ok()) << r.error();
    }
    // Long names and a long value without break opportunities: the page must
    // still fit its window.
    auto wide = g->execute(
        "INSERT INTO scan_findings_history (id, session_id, host_id, host_name, database_name, table_name, "
        "column_name, pii_type, severity, matched_value, confidence, scan_timestamp, compliance_tags) "
        "VALUES ('f-wide', 'sess-42', 'h1', 'db-one', 'customer_relationship_archive_2019', "
        "'loyalty_programme_enrolment_history_archive', 'primary_contact_email_address_verified', 'email', "
        "'medium', 'someone.with.a.rather.long.address@example-company-with-a-long-name.co.uk', 80, "
        "'2025-03-01T10:15:43+00:00', '[\"gdpr\",\"ccpa\",\"hipaa\"]')");
    ASSERT_TRUE(wide.ok()) << wide.error();
    auto inv = g->execute(
        "INSERT INTO scan_table_inventory (session_id, host_id, host_name, database_name, table_name, "
        "finding_count, scanned_at) VALUES ('sess-42', 'h1', 'db-one', 'crm', 'empty_table', 0, "
        "'2025-03-01T10:16:00+00:00')");
    ASSERT_TRUE(inv.ok()) << inv.error();
  }

  json invoke(const std::string& cmd, const json& args) {
    auto r =
        server_.curl({"-H", "x-tarnwell-token: " + server_.token(), "-H", "content-type: application/json",
                      "--data-binary", "@" + write("args" + std::to_string(seq_++) + ".json", args.dump()),
                      server_.url("/api/v1/invoke/" + cmd)});
    auto doc = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << cmd << ": " << r.body.substr(0, 200);
    EXPECT_EQ(doc["success"], true) << cmd << ": " << doc["error"];
    return doc["data"];
  }

  std::string write(const std::string& name, const std::string& bytes) {
    const auto p = server_.dir() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  std::string openssl_sha256(const std::string& bytes) {
    auto [rc, out] = run_shell("openssl dgst -sha256 -r " + shell_quote(write("digest.in", bytes)));
    EXPECT_EQ(rc, 0);
    return out.substr(0, 64);
  }

  // 0 when openssl accepts the signature.
  int openssl_verify(const std::string& public_key_b64, const std::string& signature_b64,
                     const std::string& message) {
    auto pub = util::base64_decode(public_key_b64).value();
    auto sig = util::base64_decode(signature_b64).value();
    auto der = util::hex_decode("302a300506032b6570032100").value();
    der.insert(der.end(), pub.begin(), pub.end());
    const auto key = write("key.der", std::string(der.begin(), der.end()));
    const auto sigf = write("sig.bin", std::string(sig.begin(), sig.end()));
    const auto msg = write("msg.bin", message);
    return run_shell("openssl pkeyutl -verify -pubin -keyform DER -rawin -inkey " + shell_quote(key) +
                     " -in " + shell_quote(msg) + " -sigfile " + shell_quote(sigf) + " >/dev/null 2>&1")
        .first;
  }

  ServerProcess server_;
  int seq_ = 0;
};

TEST_F(ReportBinary, SignedExportVerifiesWithOpenssl) {
  const json reply = invoke("export_signed_report", {{"sessionId", "sess-42"}});
  const std::string html = reply["html"];
  const std::string manifest_text = reply["manifest_json"];
  const json manifest = json::parse(manifest_text);
  for (const char* secret : kSecrets) EXPECT_EQ(html.find(secret), std::string::npos) << secret;

  EXPECT_EQ(openssl_sha256(html), manifest["content_sha256"]);
  const std::string head = "<head>\n<meta name=\"tarnwell-sha256\" content=\"";
  const auto at = html.find(head);
  ASSERT_NE(at, std::string::npos);
  const auto end = html.find('>', at + head.size());
  const std::string element_hash = html.substr(at + head.size(), end - at - head.size() - 1);
  const std::string unstamped = html.substr(0, at + 6) + html.substr(end + 1);
  EXPECT_EQ(openssl_sha256(unstamped), element_hash);

  const std::string canonical = "tarnwell-report|v1|" + manifest["session_id"].get<std::string>() + "|" +
                                manifest["generated_at"].get<std::string>() + "|" +
                                manifest["content_sha256"].get<std::string>();
  EXPECT_EQ(openssl_verify(manifest["signer_public_key_base64"], manifest["signature_base64"], canonical), 0);
  auto sig = util::base64_decode(manifest["signature_base64"].get<std::string>()).value();
  sig[10] ^= 0x01;
  const std::string flipped_sig = util::base64_encode(std::span<const std::uint8_t>(sig));
  EXPECT_NE(openssl_verify(manifest["signer_public_key_base64"], flipped_sig, canonical), 0);

  EXPECT_EQ(invoke("verify_report_signature", {{"htmlBody", html}, {"manifestJson", manifest_text}})["valid"],
            true);
  std::string flipped = html;
  flipped[html.size() - 100] ^= 0x01;
  EXPECT_NE(openssl_sha256(flipped), manifest["content_sha256"]);
  EXPECT_EQ(
      invoke("verify_report_signature", {{"htmlBody", flipped}, {"manifestJson", manifest_text}})["valid"],
      false);
  json edited = manifest;
  edited["signature_base64"] = flipped_sig;
  EXPECT_EQ(
      invoke("verify_report_signature", {{"htmlBody", html}, {"manifestJson", edited.dump(2)}})["reason"],
      "signature does not match content/session/timestamp");
}

TEST_F(ReportBinary, NoReportFormatShowsAStoredValue) {
  for (const char* format : {"report-json", "report-csv", "report-html", "json", "csv"}) {
    const std::string text = invoke("export_results", {{"session_id", "sess-42"}, {"format", format}});
    EXPECT_FALSE(text.empty()) << format;
    for (const char* secret : kSecrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << format << " " << secret;
  }
}

std::string chromium_command(const std::filesystem::path& work) {
  return "timeout 60 unshare --net chromium --headless --no-sandbox --disable-gpu --hide-scrollbars "
         "--enable-logging=stderr --v=0 --user-data-dir=" +
         shell_quote((work / "chromium-profile").string()) + " ";
}

// Opens a page in headless Chromium with no network at all; gives the parsed
// page and Chromium's log.
std::pair<std::string, std::string> open_in_browser(const std::filesystem::path& page,
                                                    const std::filesystem::path& work,
                                                    const std::string& shot) {
  const std::string base = chromium_command(work);
  auto [rc, dom] = run_shell(base + "--dump-dom " + shell_quote("file://" + page.string()) + " 2> " +
                             shell_quote((work / "chromium.log").string()));
  EXPECT_EQ(rc, 0) << slurp(work / "chromium.log");
  run_shell(base + "--window-size=1280,3000 --screenshot=" + shell_quote(shot) + " " +
            shell_quote("file://" + page.string()) + " >/dev/null 2>&1");
  return {dom, slurp(work / "chromium.log")};
}

// Lays a copy of the page out in a 1280 x 800 window and reads back, from a
// probe script added to the copy only (the page itself has none), the widths
// that show whether anything needs sideways scrolling.
json page_layout(const std::string& html, const std::filesystem::path& work) {
  const std::string probe =
      "<script>(() => {"
      "const t = document.querySelector('.findings-table');"
      "const box = document.querySelector('.table-scroll');"
      "const over = [];"
      "document.querySelectorAll('th, td, .section-title').forEach(c => {"
      "  if (c.scrollWidth > c.clientWidth + 1) over.push(c.textContent.slice(0, 40)); });"
      "const icons = [...document.querySelectorAll('.section-title svg')].filter("
      "  s => s.getBoundingClientRect().width >= 12).length;"
      "const p = document.createElement('pre'); p.id = 'layout';"
      "p.textContent = JSON.stringify({document: document.documentElement.scrollWidth, window: innerWidth,"
      "  table: t.scrollWidth, box: box.clientWidth, overflowing: over, icons: icons,"
      "  titles: document.querySelectorAll('.section-title').length});"
      "document.body.appendChild(p); })();</script>";
  std::string copy = html;
  const auto end = copy.rfind("</body>");
  EXPECT_NE(end, std::string::npos);
  copy.insert(end, probe);
  const auto file = work / "layout-probe.html";
  std::ofstream(file, std::ios::binary) << copy;
  auto [rc, dom] = run_shell(chromium_command(work) + "--window-size=1280,800 --dump-dom " +
                             shell_quote("file://" + file.string()) + " 2>/dev/null");
  EXPECT_EQ(rc, 0);
  const auto at = dom.find("<pre id=\"layout\">");
  if (at == std::string::npos) return json::object();
  const auto from = dom.find('>', at) + 1;
  return json::parse(dom.substr(from, dom.find("</pre>", from) - from), nullptr, false);
}

TEST_F(ReportBinary, PagesOpenCleanlyInABrowserWithoutNetwork) {
  ASSERT_EQ(run_shell("command -v chromium >/dev/null").first, 0) << "chromium is installed by scripts/setup";
  const json signed_reply = invoke("export_signed_report", {{"session_id", "sess-42"}});
  const std::pair<std::string, std::string> pages[] = {
      {"report-signed", signed_reply["html"].get<std::string>()},
      {"report-plain", invoke("export_results", {{"session_id", "sess-42"}, {"format", "report-html"}})},
  };
  for (const auto& [name, html] : pages) {
    const auto file = server_.dir() / (name + ".html");
    std::ofstream(file, std::ios::binary) << html;
    const std::string shot = (std::filesystem::current_path() / (name + ".png")).string();
    const auto [dom, log] = open_in_browser(file, server_.dir(), shot);
    ASSERT_NE(dom.find("</html>"), std::string::npos) << name << ": " << log;
    EXPECT_EQ(log.find(":CONSOLE"), std::string::npos) << name << ": " << log;
    const std::regex link("(src|href)=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), link); it != std::sregex_iterator(); ++it)
      EXPECT_TRUE((*it)[2].str().starts_with("data:")) << name << ": " << (*it)[0].str().substr(0, 80);
    for (const char* masked : {"***1111", "***ret!", "***6789"})
      EXPECT_NE(dom.find(std::string("<td class=\"mono value-cell\">") + masked + "</td>"), std::string::npos)
          << name << " " << masked;
    for (const char* secret : kSecrets)
      EXPECT_EQ(dom.find(secret), std::string::npos) << name << " " << secret;
    EXPECT_EQ(dom.find("<b>col</b>"), std::string::npos) << name;
    EXPECT_NE(dom.find("&lt;b&gt;col&lt;/b&gt;"), std::string::npos) << name;
    EXPECT_EQ(dom.find("Signed HTML") != std::string::npos, name == "report-signed") << name;
    EXPECT_TRUE(std::filesystem::exists(shot)) << shot;

    // Every column of the findings table in view in a 1280-pixel window, no
    // cell spilling out of its column, and every section icon drawn.
    const json layout = page_layout(html, server_.dir());
    ASSERT_TRUE(layout.is_object() && layout.contains("document")) << name << ": " << layout;
    EXPECT_LE(layout["document"].get<int>(), layout["window"].get<int>()) << name << ": " << layout;
    EXPECT_LE(layout["table"].get<int>(), layout["box"].get<int>()) << name << ": " << layout;
    EXPECT_EQ(layout["overflowing"], json::array()) << name << ": " << layout;
    EXPECT_EQ(layout["icons"], layout["titles"]) << name << ": " << layout;
    EXPECT_EQ(html.find("&#1"), std::string::npos) << name << ": an emoji entity is back";
    EXPECT_EQ(html.find("&#9"), std::string::npos) << name << ": an emoji entity is back";
  }
}

}  // namespace
}  // namespace tarnwell::integration
