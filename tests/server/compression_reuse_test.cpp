#include <gtest/gtest.h>
#include <zlib.h>

#include "http/service.hpp"
#include "server_test_support.hpp"

namespace tarnwell::server {
namespace {

std::string fresh_deflate(const std::string& in, bool gzip) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Replies compressed one after another on one thread come out exactly as
// from a fresh stream each: nothing of an earlier reply leaks into a later.
TEST(Compression, SuccessiveRepliesMatchAFreshStream) {
  const std::string bodies[] = {std::string(5000, 'a') + "tail",
                                R"({"success":true,"data":"x","error":null})", std::string(100, 'z'),
                                R"({"success":true,"data":"x","error":null})"};
  for (const char* coding : {"gzip", "deflate"}) {
    for (const auto& body : bodies) {
      http::Response res = http::Response::json(200, body);
      http::compress_response(testing::request("GET", "/x", {{"accept-encoding", coding}}), res);
      ASSERT_EQ(testing::header(res, "content-encoding"), coding);
      EXPECT_EQ(res.body, fresh_deflate(body, std::string_view(coding) == "gzip")) << coding;
    }
  }
}

}  // namespace
}  // namespace tarnwell::server
