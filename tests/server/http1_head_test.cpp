/*
 * Holds write_http1_head to the exact bytes that Beast's serializer produces for the same
 * response. The first test sends six responses down both ways, with and without HEAD and
 * keep-alive and in HTTP/1.0 and 1.1, which makes 48 comparisons. The second test covers the
 * responses the function declines by returning false, which leaves them to the general path.
 */
#include "http/http1_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

namespace tarnwell::server::http {
namespace {
namespace bhttp = boost::beast::http;

// What the general path (Beast's serializer) sends for the same response.
std::string through_beast(Response res, bool head, bool keep, unsigned version) {
  bhttp::response<bhttp::string_body> r;
  r.version(version);
  r.result(res.status);
  for (auto& [k, v] : res.headers) r.insert(k, v);
  // Comes after the version because the Connection field depends on it: 1.1 needs "close" to end
  // the connection, 1.0 needs "keep-alive" to hold it open.
  r.keep_alive(keep);
  if (head) {
    // A HEAD reply states the length of the body it does not send.
    r.content_length(res.body.size());
  } else {
    r.body() = res.body;
    // Takes the length from the body, so the body must be assigned first.
    r.prepare_payload();
  }
  bhttp::response_serializer<bhttp::string_body> sr{r};
  // Splitting makes the serializer finish the header before it touches the body, so the loop below
  // collects the header alone.
  sr.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& bufs) {
      out += boost::beast::buffers_to_string(bufs);
      // Tells the serializer that the bytes were taken; without it the loop would not advance.
      sr.consume(boost::beast::buffer_bytes(bufs));
    });
  }
  return out;
}

TEST(Http1Head, SameBytesAsTheGeneralPath) {
  Response json = Response::json(200, R"({"success":true})");
  json.headers.emplace_back("x-request-id", "abc");
  json.headers.emplace_back("vary", "origin, accept-encoding");
  Response missing = Response::empty(404);
  Response no_content = Response::empty(204);
  Response not_modified = Response::empty(304);
  // Status 299 has no standard reason phrase, so the status line must match in that case too.
  Response odd = Response::text(299, "x");
  Response unauthorized = Response::empty(401);
  unauthorized.headers.emplace_back("www-authenticate", "Bearer");
  for (const Response* res : {&json, &missing, &no_content, &not_modified, &odd, &unauthorized})
    for (bool head : {false, true})
      for (bool keep : {false, true})
        for (unsigned version : {10u, 11u}) {
          std::string fast;
          ASSERT_TRUE(write_http1_head(*res, head, keep, version, fast)) << res->status;
          EXPECT_EQ(fast, through_beast(*res, head, keep, version))
              << res->status << " head=" << head << " keep=" << keep << " v=" << version;
        }
}

// Responses the fast path leaves to the general one.
TEST(Http1Head, DeclinesWhatItDoesNotModel) {
  Response conn = Response::text(200, "x");
  // The capital letter checks that header names are matched without regard to case.
  conn.headers.emplace_back("Connection", "upgrade");
  Response length = Response::text(200, "x");
  length.headers.emplace_back("content-length", "1");
  Response coding = Response::text(200, "x");
  coding.headers.emplace_back("transfer-encoding", "chunked");
  Response bodied_204 = Response::text(204, "x");
  for (const Response* res : {&conn, &length, &coding, &bodied_204}) {
    // The text put in beforehand shows that a declined response leaves the output untouched.
    std::string out = "kept";
    EXPECT_FALSE(write_http1_head(*res, false, true, 11, out));
    EXPECT_EQ(out, "kept");
  }
  std::string out;
  EXPECT_FALSE(write_http1_head(Response::text(200, "x"), false, true, 12, out));
}

}  // namespace
}  // namespace tarnwell::server::http
