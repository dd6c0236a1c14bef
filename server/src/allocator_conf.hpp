#pragma once
// The server's jemalloc settings (main.cpp hands them to jemalloc; the reply
// benchmark uses the same). Large replies, exports and reports free their
// memory in bursts: background threads purge pages unused for a few seconds
// straight back to the OS, also while the server then sits idle, instead of
// holding the peak until the next allocation.

namespace tarnwell::server {
inline constexpr const char* kAllocatorConf = "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0";
}  // namespace tarnwell::server
