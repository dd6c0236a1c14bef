#include "http/http1_head.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>

#include "util/unicode.hpp"

namespace tarnwell::server::http {
namespace bhttp = boost::beast::http;

namespace {
void append_number(std::string& out, std::size_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}
}  // namespace

bool write_http1_head(const Response& res, bool head, bool keep, unsigned version, std::string& out) {
  if (res.status < 100 || res.status > 999 || (version != 10 && version != 11)) return false;
  for (const auto& [k, v] : res.headers)
    if (util::ascii_iequals(k, "connection") || util::ascii_iequals(k, "content-length") ||
        util::ascii_iequals(k, "transfer-encoding"))
      return false;
  auto status = bhttp::int_to_status(res.status);
  bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
  if (!head && bodiless && !res.body.empty()) return false;
  std::string_view reason = bhttp::obsolete_reason(status);
  std::size_t size = 17 + reason.size() + 40;
  for (const auto& [k, v] : res.headers) size += k.size() + v.size() + 4;
  out.reserve(out.size() + size);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  append_number(out, res.status);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& [k, v] : res.headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (version == 10 ? keep : !keep) out += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "Content-Length: ";
  append_number(out, res.body.size());
  out += "\r\n\r\n";
  return true;
}

}  // namespace tarnwell::server::http
