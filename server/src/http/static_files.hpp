#pragma once
// The web user interface served from a directory, never outside it.

#include <string>

#include "http/message.hpp"

namespace tarnwell::server::http {

// Answers GET/HEAD for `req` from `dir`: the named file, a directory's
// index.html (after a redirect that adds the closing "/"), or the top-level
// index.html for a path that names no file. Other methods: 405.
Response serve_static(const std::string& dir, const Request& req);

std::string content_type_for(std::string_view path);

}  // namespace tarnwell::server::http
