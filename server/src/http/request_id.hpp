#pragma once
// Identifiers for requests that arrive without one.

#include <string>

namespace tarnwell::server::http {

// A random (version 4) UUID in its 36-character text form.
std::string new_request_id();

}  // namespace tarnwell::server::http
