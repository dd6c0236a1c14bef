#pragma once
// Writers of reply JSON text for replies written as their rows are read. The
// text is byte for byte what dump_compact (dispatch.hpp) prints for the same
// value: keys in the order the caller writes them (callers write them in
// ascending byte order, as nlohmann::json holds them), integers in decimal,
// strings escaped the same way with ill-formed UTF-8 replaced by U+FFFD.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sql.hpp"
#include "util/result.hpp"

namespace tarnwell::server {

// Appends `s` as a JSON string, quotes included.
void append_reply_string(std::string& out, std::string_view s);
// Appends a double as nlohmann prints it (95.0, 0.5, 1e+16).
void append_reply_double(std::string& out, double v);
inline void append_reply_int(std::string& out, std::int64_t v) { out += std::to_string(v); }
inline void append_reply_uint(std::string& out, std::uint64_t v) { out += std::to_string(v); }
// A value or null, as nlohmann prints an optional member.
inline void append_reply_opt_string(std::string& out, const std::optional<std::string>& s) {
  if (s)
    append_reply_string(out, *s);
  else
    out += "null";
}
inline void append_reply_opt_int(std::string& out, const std::optional<std::int64_t>& v) {
  if (v)
    append_reply_int(out, *v);
  else
    out += "null";
}
// Appends `"key":` (the key needs no escaping).
inline void append_reply_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// A text column of a row without copying it; the row's own error when the
// column is not text. Valid while the row is.
inline Result<std::string_view> text_view(const storage::Row& row, std::size_t i) {
  if (i < row.size())
    if (const auto* t = row.at(i).as_text()) return std::string_view(*t);
  auto owned = row.text(i);
  return Err{owned ? std::string("column is not text") : owned.error()};
}

// Writes a text handed over in pieces as one JSON string. Cuts happen only
// right after an ASCII byte, where the escaper holds no partial sequence, so
// its reading of ill-formed UTF-8 cannot depend on the cut and the pieces
// give exactly the bytes the whole text would.
class JsonStringWriter {
 public:
  // Appends the opening quote.
  void begin(std::string& out) { out += '"'; }
  // Appends the escaped part of `piece` that is safe to write now.
  void write(std::string& out, std::string_view piece);
  // Appends what is held back and the closing quote.
  void end(std::string& out);

 private:
  void flush(std::string& out, std::string_view text);
  std::string held_;
};

}  // namespace tarnwell::server
