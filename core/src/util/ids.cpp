#include "util/ids.hpp"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "util/encoding.hpp"

namespace tarnwell::util {

void OsRandom::fill(std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      std::fputs("fatal: the system random source failed\n", stderr);
      std::abort();
    }
    done += chunk;
  }
}

RandomSource& os_random() {
  static OsRandom source;
  return source;
}

std::vector<uint8_t> random_bytes(std::size_t n, RandomSource& source) {
  std::vector<uint8_t> out(n);
  source.fill(out);
  return out;
}

std::string uuid_v4(RandomSource& source) {
  uint8_t b[16];
  source.fill(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = hex_encode(std::span<const uint8_t>(b, 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace tarnwell::util
