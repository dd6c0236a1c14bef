#include "http/static_files.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "http/url.hpp"

namespace tarnwell::server::http {
namespace fs = std::filesystem;

std::string content_type_for(std::string_view path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
      {".xml", "application/xml"},
      {".pdf", "application/pdf"},
      {".webmanifest", "application/manifest+json"},
  };
  std::string lower = ascii_lower(path);
  auto dot = lower.rfind('.');
  auto slash = lower.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "application/octet-stream";
  std::string_view ext = std::string_view(lower).substr(dot);
  for (auto& [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

namespace {
std::optional<std::string> read_regular_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when `p`, with every link resolved, still lies inside `root`.
bool inside(const fs::path& root_canonical, const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  if (ec) return false;
  auto r = root_canonical.begin();
  auto q = c.begin();
  for (; r != root_canonical.end(); ++r, ++q)
    if (q == c.end() || *q != *r) return false;
  return true;
}

Response file_response(const fs::path& p, std::string body) {
  Response r = Response::text(200, std::move(body), content_type_for(p.string()));
  // The UI's own build governs its Content-Security-Policy.
  r.headers.emplace_back("x-content-type-options", "nosniff");
  r.headers.emplace_back("x-frame-options", "DENY");
  r.headers.emplace_back("referrer-policy", "no-referrer");
  return r;
}
}  // namespace

Response serve_static(const std::string& dir, const Request& req) {
  if (req.method != "GET" && req.method != "HEAD") {
    Response r = Response::empty(405);
    r.headers.emplace_back("allow", "GET,HEAD");
    return r;
  }
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(fs::path(dir), ec), ec);
  auto index = [&]() -> Response {
    fs::path p = root / "index.html";
    if (!inside(root, p)) return Response::empty(404);
    if (auto body = read_regular_file(p)) return file_response(p, std::move(*body));
    return Response::empty(404);
  };
  if (ec) return Response::empty(404);

  std::string decoded = percent_decode(req.path);
  fs::path target = root;
  bool valid = decoded.find('\0') == std::string::npos && decoded.find('\\') == std::string::npos;
  std::size_t pos = 0;
  while (valid && pos <= decoded.size()) {
    std::size_t slash = decoded.find('/', pos);
    if (slash == std::string::npos) slash = decoded.size();
    std::string seg = decoded.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      valid = false;
      break;
    }
    target /= seg;
  }
  if (!valid || !inside(root, target)) return index();
  if (fs::is_directory(target, ec)) {
    if (!req.path.ends_with("/")) {
      Response r = Response::empty(307);
      std::string location = req.path + "/";
      // "//host/" would send the browser to another site.
      while (location.starts_with("//")) location.erase(0, 1);
      if (req.has_query) location += "?" + req.query;
      r.headers.emplace_back("location", location);
      return r;
    }
    fs::path p = target / "index.html";
    if (inside(root, p))
      if (auto body = read_regular_file(p)) return file_response(p, std::move(*body));
    return index();
  }
  if (auto body = read_regular_file(target)) return file_response(target, std::move(*body));
  return index();
}

}  // namespace tarnwell::server::http
