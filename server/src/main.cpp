#include "allocator_conf.hpp"
#include "startup.hpp"

// Read by jemalloc when the process starts.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = tarnwell::server::kAllocatorConf;
}

int main() { return tarnwell::server::run_server(tarnwell::server::default_startup_hooks()); }
