#include "startup.hpp"

int main() { return tarnwell::server::run_server(tarnwell::server::default_startup_hooks()); }
