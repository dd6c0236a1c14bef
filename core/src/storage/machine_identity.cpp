#include "storage/machine_identity.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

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

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when invalid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return len;
}

bool is_unicode_white_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (len == 1) return c;
  std::uint32_t cp = c & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return cp;
}

// Trims Unicode White_Space from both ends of valid UTF-8 text.
std::string trim_white_space(std::string_view s) {
  std::vector<std::pair<std::size_t, std::size_t>> chars;  // offset, length
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) len = 1;
    chars.emplace_back(i, len);
    i += len;
  }
  std::size_t first = 0, last = chars.size();
  while (first < last && is_unicode_white_space(decode_at(s, chars[first].first, chars[first].second)))
    ++first;
  while (last > first && is_unicode_white_space(decode_at(s, chars[last - 1].first, chars[last - 1].second)))
    --last;
  if (first == last) return {};
  std::size_t begin = chars[first].first;
  std::size_t end = chars[last - 1].first + chars[last - 1].second;
  return std::string(s.substr(begin, end - begin));
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> system_host_name() {
  long max = ::sysconf(_SC_HOST_NAME_MAX);
  std::size_t len = max < 255 ? 255 : static_cast<std::size_t>(max);
  std::string buf(len + 1, '\0');
  if (::gethostname(buf.data(), len) != 0) return std::nullopt;
  auto nul = buf.find('\0');
  return utf8_lossy(std::string_view(buf).substr(0, nul));
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) {
      out += "\xef\xbf\xbd";
      // Skip the maximal invalid prefix: a lead byte and its continuation bytes.
      std::size_t j = i + 1;
      auto lead = static_cast<unsigned char>(bytes[i]);
      std::size_t want = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 1;
      while (j < bytes.size() && j - i < want && (static_cast<unsigned char>(bytes[j]) & 0xc0) == 0x80) ++j;
      i = j;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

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
      machine_id = trim_white_space(*text);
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
