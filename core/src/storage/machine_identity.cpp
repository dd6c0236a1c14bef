#include "storage/machine_identity.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

#include "util/unicode.hpp"

namespace tarnwell::storage {
namespace {

constexpr std::string_view kStoreKeySalt = "tw_pagekeys_mixlabel_rev02";
constexpr std::string_view kSecretsKeySalt = "tw_vaultkeys_mixtag_rev01";
constexpr int kPbkdf2Iterations = 100000;

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xf]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return to_hex(digest, sizeof digest);
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !util::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> system_host_name() {
  long max = ::sysconf(_SC_HOST_NAME_MAX);
  std::size_t len = max < 255 ? 255 : static_cast<std::size_t>(max);
  std::string buf(len + 1, '\0');
  if (::gethostname(buf.data(), len) != 0) return std::nullopt;
  auto nul = buf.find('\0');
  return util::utf8_lossy(std::string_view(buf).substr(0, nul));
}

}  // namespace

std::string_view build_platform_tag() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64-Linux";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64-Linux";
#else
  return "unknown-unknown-Unknown";
#endif
}

IdentitySource IdentitySource::system() {
  IdentitySource s;
  s.host_name = system_host_name;
  s.machine_id_files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  s.platform_tag = std::string(build_platform_tag());
  return s;
}

std::string machine_identity() { return machine_identity(IdentitySource::system()); }

std::string machine_identity(const IdentitySource& source) {
  std::optional<std::string> host = source.host_name ? source.host_name() : std::nullopt;
  std::string machine_id = "unknown-linux-id";
  for (const auto& file : source.machine_id_files) {
    if (auto text = read_utf8_file(file)) {
      machine_id = std::string(util::trim_white_space(*text));
      break;
    }
  }
  std::string input = host.value_or("unknown") + "|" + source.platform_tag + "|" + machine_id;
  return sha256_hex(input).substr(0, 32);
}

std::string pbkdf2_hex(std::string_view password, std::string_view salt) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    kPbkdf2Iterations, EVP_sha256(), sizeof out, out);
  return to_hex(out, sizeof out);
}

std::string store_key_hex(std::string_view identity, std::string_view secrets_key) {
  std::string password(identity);
  password.append(secrets_key);
  return pbkdf2_hex(password, kStoreKeySalt);
}

std::string legacy_store_key_hex(std::string_view identity) {
  std::string input(identity);
  input.append(kStoreKeySalt);
  return sha256_hex(input);
}

std::string secrets_file_key_hex(std::string_view identity, std::string_view secrets_key) {
  std::string password(identity);
  password.append(secrets_key);
  return pbkdf2_hex(password, kSecretsKeySalt);
}

}  // namespace tarnwell::storage
