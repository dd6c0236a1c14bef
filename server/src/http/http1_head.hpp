#pragma once
// The head of an HTTP/1 response with a buffered body, written straight into
// one buffer instead of going through a field container per response.

#include <string>

#include "http/message.hpp"

namespace tarnwell::server::http {

// Appends the status line and header block for `res` to `out`: the
// response's headers in order, then the connection and length fields the
// transport adds. Returns false (appending nothing) when the response itself
// carries connection, length or transfer-coding fields, or a status that
// must not have the body it has; the caller then takes the general path.
bool write_http1_head(const Response& res, bool head, bool keep, unsigned version, std::string& out);

}  // namespace tarnwell::server::http
