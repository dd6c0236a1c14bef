#include "http/request_id.hpp"

#include <openssl/rand.h>

#include <cstdlib>

namespace tarnwell::server::http {
namespace {
// Asking OpenSSL for 16 bytes costs about as much as asking for a few
// kilobytes, so each thread draws a block at a time and hands it out. The
// bytes are still the system CSPRNG's, used once each.
struct RandomBlock {
  unsigned char bytes[4096];
  std::size_t used = sizeof bytes;

  const unsigned char* take16() {
    if (used + 16 > sizeof bytes) {
      if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
      used = 0;
    }
    const unsigned char* p = bytes + used;
    used += 16;
    return p;
  }
};
}  // namespace

std::string new_request_id() {
  thread_local RandomBlock block;
  unsigned char b[16];
  const unsigned char* src = block.take16();
  for (int i = 0; i < 16; ++i) b[i] = src[i];
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t o = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++o;
    out[o++] = hex[b[i] >> 4];
    out[o++] = hex[b[i] & 0xF];
  }
  return out;
}

}  // namespace tarnwell::server::http
