#include "reply_text.hpp"

#include <cmath>

#include "util/json_write.hpp"
#include "util/unicode.hpp"

namespace tarnwell::server {

namespace {
// nlohmann's own escaping, used for text that is not valid UTF-8: its way of
// replacing ill-formed sequences is the one replies have always shown.
void append_via_nlohmann(std::string& out, std::string_view s) {
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

void append_reply_string(std::string& out, std::string_view s) {
  // Most texts need no escape at all and go out as they are.
  bool plain = true, ascii = true;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') plain = false;
    if (c >= 0x80) ascii = false;
  }
  if (plain && (ascii || util::is_valid_utf8(s))) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // Valid UTF-8 escapes the same in both writers; only the replacement of
  // ill-formed bytes differs between them.
  if (ascii || util::is_valid_utf8(s))
    util::append_json_string(out, s);
  else
    append_via_nlohmann(out, s);
}

void append_reply_double(std::string& out, double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15 && !(v == 0 && std::signbit(v))) {
    out += std::to_string(static_cast<std::int64_t>(v));
    out += ".0";
    return;
  }
  out += nlohmann::json(v).dump();
}

void JsonStringWriter::flush(std::string& out, std::string_view text) {
  if (text.empty()) return;
  std::string quoted;
  append_reply_string(quoted, text);
  out.append(quoted, 1, quoted.size() - 2);
}

void JsonStringWriter::write(std::string& out, std::string_view piece) {
  // Everything up to the last ASCII byte is written; the rest (part of a
  // multi-byte sequence, or not) waits for the next piece.
  std::size_t cut = piece.size();
  while (cut > 0 && static_cast<unsigned char>(piece[cut - 1]) >= 0x80) --cut;
  if (cut == 0) {
    held_.append(piece);
    return;
  }
  if (!held_.empty()) {
    held_.append(piece.substr(0, cut));
    flush(out, held_);
    held_.clear();
  } else {
    flush(out, piece.substr(0, cut));
  }
  held_.append(piece.substr(cut));
}

void JsonStringWriter::end(std::string& out) {
  flush(out, held_);
  held_.clear();
  out += '"';
}

}  // namespace tarnwell::server
