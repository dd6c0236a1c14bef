#include "http/message.hpp"

namespace tarnwell::server::http {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const std::string* find_header(const Headers& headers, std::string_view lower_name) {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return &v;
  return nullptr;
}

void remove_header(Headers& headers, std::string_view lower_name) {
  std::erase_if(headers, [&](const auto& h) { return h.first == lower_name; });
}

void set_header(Headers& headers, std::string_view lower_name, std::string value) {
  remove_header(headers, lower_name);
  headers.emplace_back(std::string(lower_name), std::move(value));
}

boost::asio::awaitable<bool> read_body(Request& req) {
  BodySource* source = std::exchange(req.body_source, nullptr);
  if (!source) co_return true;
  co_return co_await source->read(req);
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("content-type", std::move(content_type));
  return r;
}

Response Response::json(unsigned status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace tarnwell::server::http
