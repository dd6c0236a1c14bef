#pragma once
// Salted fingerprint of one personal-data value, so equal values can be
// recognised without being kept.

#include <string>
#include <string_view>

namespace tarnwell::scanner {

// SHA-256 over the salt bytes, ":" and the value with its white space trimmed
// and collapsed to single blanks and its ASCII letters lowered; 64 lower-case
// hexadecimal digits. The salt is used exactly as given and may be empty.
std::string edm_fingerprint(std::string_view salt, std::string_view value);

}  // namespace tarnwell::scanner
