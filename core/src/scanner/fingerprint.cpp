#include "scanner/fingerprint.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "scanner/text.hpp"

namespace tarnwell::scanner {

std::string edm_fingerprint(std::string_view salt, std::string_view value) {
  std::string normal;
  for (std::string_view piece : text::split_white_space(value)) {
    if (!normal.empty()) normal += ' ';
    normal.append(piece);
  }
  normal = text::ascii_lower(normal);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, salt.data(), salt.size()) != 1 || EVP_DigestUpdate(ctx, ":", 1) != 1 ||
      EVP_DigestUpdate(ctx, normal.data(), normal.size()) != 1 || EVP_DigestFinal_ex(ctx, digest, &len) != 1)
    std::abort();  // out of memory inside the digest: nothing sensible to return
  EVP_MD_CTX_free(ctx);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace tarnwell::scanner
