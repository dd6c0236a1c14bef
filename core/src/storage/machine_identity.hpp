#pragma once
// The machine identity and the key material derived from it. The identity is
// recomputed from the machine on every call and never written anywhere, which
// is what binds the store and the secrets file to this machine.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::storage {

// Where the identity's inputs come from. The default reads the real host name
// and machine-id files; tests substitute their own.
struct IdentitySource {
  // Returns the host name, or nothing when it cannot be read.
  std::function<std::optional<std::string>()> host_name;
  // Tried in order; the first one that reads as UTF-8 text wins.
  std::vector<std::filesystem::path> machine_id_files;
  std::string platform_tag;

  static IdentitySource system();
};

// Fixed per build: operating system, architecture and platform family.
std::string_view build_platform_tag();

// 32 lower-case hex digits: the first half of SHA-256 over
// "{host name}|{platform tag}|{machine id}". Never fails.
std::string machine_identity();
std::string machine_identity(const IdentitySource& source);

// Lower-case hex of PBKDF2-HMAC-SHA256(password, salt, 100000 iterations, 32 bytes).
std::string pbkdf2_hex(std::string_view password, std::string_view salt);

// The store key: PBKDF2 over the identity followed by `secrets_key` (empty for
// the identity-only key).
std::string store_key_hex(std::string_view identity, std::string_view secrets_key);
// The key of older installations: SHA-256 over identity and salt.
std::string legacy_store_key_hex(std::string_view identity);
// The secrets file's key: PBKDF2 over the identity followed by `secrets_key`.
std::string secrets_file_key_hex(std::string_view identity, std::string_view secrets_key);

}  // namespace tarnwell::storage
