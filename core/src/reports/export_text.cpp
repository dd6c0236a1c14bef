#include "reports/export_text.hpp"

#include "util/unicode.hpp"

namespace tarnwell::reports {

std::string export_mask(std::string_view value) {
  const auto trimmed = util::trim_white_space(value);
  if (trimmed.empty()) return "";
  // Code points: every byte that does not continue a UTF-8 sequence starts
  // one. Walk back from the end to the fourth-last start.
  std::size_t seen = 0;
  std::size_t cut = trimmed.size();
  for (std::size_t i = trimmed.size(); i-- > 0;) {
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80) continue;
    if (++seen == 4) cut = i;
    if (seen == 5) return "***" + std::string(trimmed.substr(cut));
  }
  return "****";
}

void append_csv_field(std::string& out, std::string_view text) {
  out += '"';
  if (!text.empty()) {
    const char c = text.front();
    // A leading quote is doubled first, so such a field never starts a formula.
    if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') out += '\'';
  }
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
}

std::string csv_quote_field(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 3);
  append_csv_field(out, text);
  return out;
}

}  // namespace tarnwell::reports
