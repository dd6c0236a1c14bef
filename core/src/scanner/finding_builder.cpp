#include "scanner/finding_builder.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>

#include "scanner/pii_rules.hpp"
#include "scanner/text.hpp"

namespace tarnwell::scanner {

namespace {
constexpr std::size_t kMaxChars = 256;  // at or above this the value is cut
constexpr std::size_t kCutChars = 252;
constexpr std::uint8_t kConfidence = 80;
}  // namespace

std::string new_finding_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();  // no randomness: ids could collide
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

models::FindingRecord build_finding(std::string host_id, std::string host_name, std::string database_name,
                                    std::string table_name, std::string column_name, models::PiiType pii_type,
                                    std::string matched_text) {
  models::FindingRecord f;
  f.id = new_finding_id();
  f.host_id = std::move(host_id);
  f.host_name = std::move(host_name);
  f.database_name = std::move(database_name);
  f.table_name = std::move(table_name);
  f.column_name = std::move(column_name);
  f.severity = severity_for_pii_type(pii_type);
  f.classification = classification_for_pii_type(pii_type);
  f.pii_type = std::move(pii_type);
  if (text::char_count(matched_text) >= kMaxChars) {
    matched_text.resize(text::prefix_bytes(matched_text, kCutChars));
    matched_text += "...";
  }
  f.matched_value = std::move(matched_text);
  f.confidence = kConfidence;
  f.scan_timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return f;
}

}  // namespace tarnwell::scanner
