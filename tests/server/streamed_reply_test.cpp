// Replies written as their rows are read: the text writers against
// nlohmann's printing, large sessions against the in-memory renderers, the
// invoke route's streamed and compressed bodies, and paging while findings
// are appended.
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "blocking_pool.hpp"
#include "dispatch.hpp"
#include "handlers/scan_export.hpp"
#include "http/server.hpp"
#include "http/service.hpp"
#include "reply_text.hpp"
#include "reports/analysis.hpp"
#include "reports/export_text.hpp"
#include "reports/render.hpp"
#include "scan_fixture.hpp"
#include "server_test_support.hpp"

namespace tarnwell::server::testing {
namespace {

using nlohmann::json;

// Valid and ill-formed UTF-8 of every kind the escaper must treat as
// nlohmann does: lone and truncated lead bytes, stray continuation bytes,
// surrogates, overlong forms, and sequences cut at the end.
const std::string kTexts[] = {
    "plain ascii, \"quoted\" \\ and \t\n\r\b\f \x01\x1f\x7f",
    "Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80",
    "bad \xff\xfe utf8 \xe2\x82",
    "\xe2\x82x\xc3",
    "\xed\xa0\x80 surrogate \xc0\xaf overlong \xf4\x90\x80\x80 beyond",
    "\x80\x80 continuation first",
    "\xc3\xa9\xc3\xa9\xc3\xa9\xff",
    "\xf0\x9f\x98",
    "",
};

TEST(ReplyText, StringsPrintAsNlohmannPrintsThem) {
  for (const auto& text : kTexts) {
    std::string out;
    append_reply_string(out, text);
    EXPECT_EQ(out, dump_compact(json(text)))
        << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

TEST(ReplyText, DoublesPrintAsNlohmannPrintsThem) {
  for (double v : {0.0, -0.0, 95.0, -5.0, 100.0, 0.5, 1e15, 1e16, 123456789012345.0, 1e300, -1e-7}) {
    std::string out;
    append_reply_double(out, v);
    EXPECT_EQ(out, json(v).dump()) << v;
  }
}

// A text cut anywhere, into two or three pieces, gives the bytes of the
// whole: the cut never falls inside what the escaper reads as one sequence.
TEST(ReplyText, StringWrittenInPiecesMatchesTheWhole) {
  std::string all;
  for (const auto& t : kTexts) all += t;
  const std::string want = dump_compact(json(all));
  for (std::size_t i = 0; i <= all.size(); ++i) {
    for (std::size_t j = i; j <= all.size(); j += 3) {
      JsonStringWriter w;
      std::string out;
      w.begin(out);
      w.write(out, std::string_view(all).substr(0, i));
      w.write(out, std::string_view(all).substr(i, j - i));
      w.write(out, std::string_view(all).substr(j));
      w.end(out);
      ASSERT_EQ(out, want) << "cuts at " << i << " and " << j;
    }
  }
}

std::string gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 32), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

struct RouteReply {
  http::Response res;
  std::string body;  // the streamed pieces joined, or the whole body
  bool streamed = false;
  bool failed = false;
};

boost::asio::awaitable<RouteReply> drive_route(http::Handler h, http::Request req, bool compress,
                                               std::function<void()> between) {
  RouteReply out;
  out.res = co_await h(req);
  if (compress) http::compress_response(req, out.res);
  if (between) between();
  if (!out.res.stream) {
    out.body = out.res.body;
    co_return out;
  }
  out.streamed = true;
  for (;;) {
    auto piece = co_await out.res.stream->next();
    if (!piece) break;
    out.body += *piece;
  }
  out.failed = out.res.stream->failed();
  co_return out;
}

class StreamedReplies : public ScanStoreTest {
 protected:
  void SetUp() override {
    ScanStoreTest::SetUp();
    handlers::set_report_clock_for_tests(&clock_);
  }
  void TearDown() override { handlers::set_report_clock_for_tests(nullptr); }

  // Enough findings for several chunks of rows and several pieces of text,
  // with text that needs escaping and ill-formed UTF-8 in every column.
  void add_large_session(const std::string& id, int n) {
    add_session(id, "2025-03-01T10:00:00+00:00", n, R"(["db-one"])", R"(["IN","US"])");
    const char* types[] = {"email", "credit_card", "aadhaar", "password", "custom_thing", "ssn", "phone"};
    auto g = db_->lock();
    ASSERT_TRUE(g->execute_batch("BEGIN").ok());
    for (int i = 0; i < n; ++i) {
      FindingRow f;
      f.id = "id-" + std::to_string((i * 7919) % 100003);
      f.session = id;
      f.table = i % 3 ? "t\xc3\xa4" + std::to_string(i % 17) : "bad\xff" + std::to_string(i % 5);
      f.column = i % 5 ? "col \"" + std::to_string(i % 23) + "\"" : "c\xe2\x82";
      f.pii_type = types[i % 7];
      f.matched = kTexts[i % 9] + std::to_string(i);
      f.confidence = i % 120;
      f.tags = i % 4 ? R"(["GDPR"])" : "[]";
      f.row_number = i;
      auto r = g->execute(kInsertFinding, params_of(f));
      ASSERT_TRUE(r.ok()) << r.error();
    }
    ASSERT_TRUE(g->execute_batch("COMMIT").ok());
  }

  // `between` runs once the head of the reply is out, before its body.
  RouteReply route(const std::string& cmd, const json& args, bool gzip = false,
                   std::function<void()> between = {}) {
    BlockingPool pool(2);
    http::Handler h = invoke_command(state_, pool);
    http::Headers headers{{"content-type", "application/json"}};
    if (gzip) headers.emplace_back("accept-encoding", "gzip");
    http::Request req = request("POST", "/api/v1/invoke/" + cmd, headers, args.dump());
    req.route_param = cmd;
    boost::asio::io_context ioc;
    auto fut = boost::asio::co_spawn(boost::asio::make_strand(ioc),
                                     drive_route(h, std::move(req), gzip, between), boost::asio::use_future);
    ioc.run();
    return fut.get();
  }

  // What the reply was before it was written as read: the whole export
  // text made in memory from every finding of the session.
  std::string in_memory_export(const std::string& session, const std::string& format) {
    auto findings = handlers::load_session_findings_for_report(*db_, session).value();
    auto ctx = handlers::load_report_scan_context(*db_, session).value();
    for (auto& f : findings) {
      f.matched_value = reports::export_mask(f.matched_value);
      f.full_row.reset();
      f.is_masked = true;
    }
    if (format == "csv") return handlers::findings_csv(findings);
    if (format == "json") return models::findings_to_pretty_json(findings);
    auto report = reports::analyze_compliance(
        handlers::session_report_input(session, ctx, std::move(findings)), clock_);
    auto kind = format == "report-csv"    ? reports::ReportFormat::Csv
                : format == "report-json" ? reports::ReportFormat::Json
                                          : reports::ReportFormat::Html;
    return reports::render_report(report, kind).value();
  }

  util::ManualClock clock_{util::Timestamp{std::chrono::seconds{1740830400}}};
};

TEST_F(StreamedReplies, LargeExportsMatchTheInMemoryRenderers) {
  add_large_session("big", 3000);
  for (const char* format : {"json", "csv", "report-json", "report-csv", "report-html"}) {
    SCOPED_TRACE(format);
    const std::string want = envelope_json(true, json(in_memory_export("big", format)), nullptr);
    auto text = streamed_reply_text(*state_, "export_results", {{"sessionId", "big"}, {"format", format}});
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), want.size());
    EXPECT_TRUE(*text == want);
  }
}

TEST_F(StreamedReplies, RouteStreamsLongRepliesAndCompressesThem) {
  add_large_session("big", 3000);
  const json args = {{"sessionId", "big"}, {"pageSize", 100000}};
  const std::string want = *streamed_reply_text(*state_, "get_scan_results", args);
  ASSERT_GT(want.size(), 512u * 1024);
  // The bytes are those of the value the page stands for.
  EXPECT_TRUE(envelope_json(true, json::parse(want)["data"], nullptr) == want);

  auto plain = route("get_scan_results", args);
  EXPECT_TRUE(plain.streamed);
  EXPECT_FALSE(plain.failed);
  EXPECT_EQ(plain.res.status, 200u);
  EXPECT_EQ(header(plain.res, "content-type"), "application/json");
  EXPECT_TRUE(plain.body == want);

  auto packed = route("get_scan_results", args, /*gzip=*/true);
  EXPECT_TRUE(packed.streamed);
  EXPECT_EQ(header(packed.res, "content-encoding"), "gzip");
  EXPECT_NE(header(packed.res, "vary").find("accept-encoding"), std::string::npos);
  EXPECT_TRUE(gunzip(packed.body) == want);

  // A short reply still goes out whole, with its length; an error is the
  // usual error envelope.
  auto small = route("get_scan_results", {{"sessionId", "big"}, {"pageSize", 2}});
  EXPECT_FALSE(small.streamed);
  EXPECT_EQ(small.body,
            *streamed_reply_text(*state_, "get_scan_results", {{"sessionId", "big"}, {"pageSize", 2}}));
  auto refused = route("export_results", {{"sessionId", "none"}});
  EXPECT_FALSE(refused.streamed);
  EXPECT_EQ(refused.body,
            R"({"success":false,"data":null,"error":"Session 'none' not found or has no findings"})");
}

// A long reply through the real listener over HTTP/1 (chunked) and HTTP/2
// (prior knowledge), plain and compressed: curl gets the reply's bytes.
TEST_F(StreamedReplies, BothTransportsCarryALongReplyWhole) {
  add_large_session("big", 3000);
  const json args = {{"sessionId", "big"}, {"pageSize", 100000}};
  const std::string want = *streamed_reply_text(*state_, "get_scan_results", args);
  BlockingPool pool(2);
  boost::asio::io_context ioc;
  http::HttpServer server{ioc, http::build_router(state_, pool, http::RouterOptions{})};
  ASSERT_TRUE(server.bind({boost::asio::ip::make_address("127.0.0.1"), 0}).ok());
  auto served = boost::asio::co_spawn(boost::asio::make_strand(ioc), server.serve(std::chrono::seconds(5)),
                                      boost::asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.local_endpoint().port()) +
                          "/api/v1/invoke/get_scan_results";
  const auto out = dir_.path() / "reply.bin";
  for (const char* flags :
       {"", "--compressed", "--http2-prior-knowledge", "--http2-prior-knowledge --compressed"}) {
    SCOPED_TRACE(flags);
    const std::string cmd = std::string("curl -s --max-time 20 ") + flags +
                            " -H 'x-tarnwell-token: token' -H 'content-type: application/json' --data '" +
                            args.dump() + "' -o " + out.string() + " " + url;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
  state_->drain.begin();
  server.drain();
  served.wait();
  ioc.stop();
  for (auto& t : threads) t.join();
}

// A store failure after the first piece went out breaks the body off: it
// must not end like a whole reply, compressed or not.
TEST_F(StreamedReplies, FailureMidReplyBreaksTheBodyOff) {
  add_large_session("big", 3000);
  const json args = {{"sessionId", "big"}, {"pageSize", 100000}};
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    auto r = route("get_scan_results", args, gzip, [this] {
      ASSERT_TRUE(db_->lock()->execute_batch("ALTER TABLE scan_findings_history RENAME TO gone").ok());
    });
    ASSERT_TRUE(db_->lock()->execute_batch("ALTER TABLE gone RENAME TO scan_findings_history").ok());
    EXPECT_TRUE(r.streamed);
    EXPECT_TRUE(r.failed);
    if (!gzip) {
      EXPECT_GT(r.body.size(), 256u * 1024);
      EXPECT_FALSE(r.body.ends_with(",\"error\":null}"));
    }
  }
}

// Every listing of findings prints exactly the value it stands for (keys in
// order, escapes and number forms as nlohmann prints them).
TEST_F(StreamedReplies, ListingsPrintTheirOwnValues) {
  add_large_session("big", 2500);
  add_session("broken", "2025-03-03T10:00:00+00:00", 0, R"(["h\u00e9","b\"x"])", "[]", "failed");
  struct Case {
    const char* cmd;
    json args;
  };
  const Case cases[] = {
      {"get_scan_results", {{"sessionId", "big"}, {"pageSize", 100000}}},
      {"get_scan_results", {{"sessionId", "big"}, {"pageSize", 700}, {"page", 3}}},
      {"get_scan_results", {{"sessionId", "big"}, {"pageSize", 10}, {"page", 9999}}},
      {"get_scan_results", {{"sessionId", "big"}, {"pageSize", 2100}, {"cursor", "id-0"}}},
      {"get_session_results", {{"sessionId", "big"}}},
      {"get_session_results", {{"sessionId", "big"}, {"limit", 2001}, {"offset", 499}}},
      {"get_scan_summary", json::object()},
      {"get_error_logs", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    auto text = streamed_reply_text(*state_, c.cmd, c.args);
    ASSERT_TRUE(text);
    auto v = json::parse(*text, nullptr, false);
    ASSERT_FALSE(v.is_discarded());
    ASSERT_TRUE(v["success"].get<bool>()) << text->substr(0, 300);
    EXPECT_TRUE(envelope_json(true, v["data"], nullptr) == *text);
  }
  auto page = json::parse(*streamed_reply_text(
      *state_, "get_scan_results", {{"sessionId", "big"}, {"pageSize", 700}, {"page", 3}}))["data"];
  EXPECT_EQ(page["items"].size(), 700u);
  EXPECT_EQ(page["total"], 2500);
  EXPECT_EQ(page["total_pages"], 4);
  EXPECT_EQ(page["next_cursor"], page["items"].back()["id"]);
  auto results = json::parse(*streamed_reply_text(
      *state_, "get_session_results", {{"sessionId", "big"}, {"limit", 2001}, {"offset", 499}}))["data"];
  EXPECT_EQ(results.size(), 2001u);
  EXPECT_TRUE(results[0]["confidence"].is_number_float());
}

// Pages taken while findings are appended see every stored finding exactly
// once, by page number and by cursor alike; ids are random, so an order by
// id would put new findings inside pages already read.
TEST_F(StreamedReplies, PagingWhileFindingsAreAppendedSeesEachOnce) {
  add_session("live", "2025-03-01T10:00:00+00:00", 0);
  int next = 0;
  auto append = [&](int n) {
    for (int i = 0; i < n; ++i, ++next)
      add_finding({.id = "f" + std::to_string((next * 7919) % 100003), .session = "live"});
  };
  append(25);
  for (const bool by_cursor : {false, true}) {
    SCOPED_TRACE(by_cursor ? "cursor" : "page");
    std::vector<std::string> seen;
    json cursor;
    for (int page = 1; page < 100; ++page) {
      json args = {{"sessionId", "live"}, {"pageSize", 10}};
      if (by_cursor && !cursor.is_null()) args["cursor"] = cursor;
      if (!by_cursor) args["page"] = page;
      auto data = json::parse(*streamed_reply_text(*state_, "get_scan_results", args))["data"];
      for (const auto& f : data["items"]) seen.push_back(f["id"]);
      cursor = data["next_cursor"];
      if (data["items"].size() < 10) break;
      append(7);  // a scan still running
    }
    std::set<std::string> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), seen.size()) << "a finding was listed twice";
    auto stored =
        db_->lock()->query_one("SELECT COUNT(*) FROM scan_findings_history WHERE session_id = 'live'");
    EXPECT_EQ(static_cast<std::int64_t>(seen.size()), *stored->i64(0)) << "a finding was skipped";
  }
}

}  // namespace
}  // namespace tarnwell::server::testing
