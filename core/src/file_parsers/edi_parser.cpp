#include "file_parsers/edi_parser.hpp"

#include <map>

#include "file_parsers/whole_file.hpp"
#include "util/unicode.hpp"

namespace tarnwell::file_parsers {
namespace {

struct Segmented {
  std::string text;
  std::vector<std::string_view> segments;
  std::string element_separator;
};

// The scalar value at character index `index`, as UTF-8, or `fallback`.
std::string char_at(std::string_view text, std::size_t index, std::string fallback) {
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < text.size(); ++i) {
    std::size_t start = pos;
    util::next_scalar_value(text, pos);
    if (i == index) return std::string(text.substr(start, pos - start));
  }
  return fallback;
}

std::vector<std::string_view> split_at(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    auto at = text.find(sep, pos);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, at - pos));
    pos = at + sep.size();
  }
}

// Fills `s` in place: its segments point into its own text.
Status segment_file(const std::string& path, Segmented& s) {
  auto read = read_utf8_file(path);
  if (!read.ok()) return Err{"Failed to read file: " + read.error()};
  s.text = std::move(read).value();
  // A byte-order mark is no part of the interchange; left in, it would shift both separators.
  if (s.text.compare(0, 3, "\xEF\xBB\xBF") == 0) s.text.erase(0, 3);
  s.element_separator = char_at(s.text, 3, "*");
  auto terminator = char_at(s.text, 105, "~");
  for (auto line : split_lines(s.text))
    for (auto piece : split_at(line, terminator)) {
      auto seg = util::trim_white_space(piece);
      if (!seg.empty()) s.segments.push_back(seg);
    }
  return ok_status();
}

}  // namespace

const std::vector<std::string>& EdiParser::extensions() const {
  static const std::vector<std::string> kExt = {"edi", "x12", "837", "835", "270", "271", "834"};
  return kExt;
}

bool EdiParser::supports_streaming() const { return false; }

Result<std::vector<FileRecord>> EdiParser::parse(const std::string& path,
                                                 std::optional<std::uint64_t> limit) const {
  Segmented s;
  TW_TRY_VOID(segment_file(path, s));
  std::vector<FileRecord> out;
  std::size_t n = s.segments.size();
  if (limit && *limit < n) n = static_cast<std::size_t>(*limit);
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    auto elements = split_at(s.segments[k], s.element_separator);
    FileRecord r;
    r["segment_id"] = std::string(elements[0]);
    for (std::size_t i = 1; i < elements.size(); ++i)
      r["element_" + std::to_string(i - 1)] = std::string(util::trim_white_space(elements[i]));
    out.push_back(std::move(r));
  }
  return out;
}

Status EdiParser::parse_streaming(const std::string& path, std::optional<std::uint64_t> limit,
                                  const RecordConsumer& consume) const {
  return deliver_parsed(parse(path, limit), consume);
}

Result<FileSchemaSummary> EdiParser::analyze(const std::string& path) const {
  Segmented s;
  TW_TRY_VOID(segment_file(path, s));
  std::map<std::string, std::uint64_t, std::less<>> counts;
  for (auto seg : s.segments) {
    auto at = seg.find(s.element_separator);
    ++counts[std::string(at == std::string_view::npos ? seg : seg.substr(0, at))];
  }
  std::vector<ColumnSummary> columns;
  for (const auto& [id, n] : counts)
    columns.push_back(ColumnSummary{"SEG_" + id, "string", {std::to_string(n) + " occurrences"}});
  return make_summary(path, "EDI X12", s.segments.size(), std::move(columns));
}

}  // namespace tarnwell::file_parsers
