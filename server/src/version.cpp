#include "version.hpp"

namespace tarnwell::server {
const char* server_version() { return kServerVersion; }
}  // namespace tarnwell::server
