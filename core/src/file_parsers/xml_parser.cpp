#include "file_parsers/xml_parser.hpp"

#include <map>

#include "file_parsers/whole_file.hpp"
#include "scanner/regex.hpp"
#include "util/unicode.hpp"

namespace tarnwell::file_parsers {
namespace {

// An opening tag, text without markup and a closing tag. The engine has no
// back-references, so the closing name is captured and compared here.
constexpr std::string_view kElementPattern = R"(<([a-zA-Z_][\w:.-]*)[^>]*>([^<]*)</([^>]*)>)";
constexpr std::string_view kAttributePattern = R"(<([a-zA-Z_][\w:.-]*)\s+([^>]+?)/?>)";

Result<scanner::Regex> compiled(std::string_view pattern) {
  auto re = scanner::Regex::compile(pattern);
  if (!re.ok()) return Err{"Regex error: " + re.error()};
  return re;
}

std::string too_long_text(std::uint64_t limit) {
  return "Element too long: more than " + std::to_string(limit) + " bytes";
}

// Searches a file piece by piece with `re`, handing each match to `on_match`
// (which gives where to search on, or npos to stop). A match of either
// expression ends at a fixed run of delimiters after its '<': `decided_until`
// gives where, in the text held, the candidates start whose end is not held
// yet; everything before that is dropped, so only an unfinished tag or text
// (at most the record limit) is ever kept.
template <class Undecided, class OnMatch>
Status search_file(const std::string& path, const scanner::Regex& re, Undecided&& decided_until,
                   OnMatch&& on_match) {
  const auto limit = max_record_bytes();
  ChunkReader reader;
  if (auto st = reader.open(path); !st.ok()) return Err{"Failed to read file: " + std::move(st).error()};
  for (;;) {
    auto more = reader.fill();
    if (!more.ok()) return Err{"Failed to read file: " + std::move(more).error()};
    std::string_view text = reader.text();
    std::size_t from = 0;
    while (from < text.size()) {
      auto groups = re.captures(text, from);
      if (!groups) break;
      from = on_match(*groups, text);
      if (from == std::string_view::npos) return ok_status();
    }
    if (!*more) return ok_status();
    std::size_t keep = std::max(from, decided_until(text, from));
    keep = text.find('<', std::min(keep, text.size()));
    reader.consume(keep == std::string_view::npos ? text.size() : keep);
    if (reader.text().size() > limit) return Err{too_long_text(limit)};
  }
}

// Where the element candidates at or after `from` start whose closing '>'
// is not in `text`: past the last '>' that comes before the last '<' that
// comes before the last '>'.
std::size_t element_undecided(std::string_view text, std::size_t from) {
  auto last_gt = text.rfind('>');
  if (last_gt == std::string_view::npos || last_gt < from) return from;
  auto lt = text.rfind('<', last_gt);
  if (lt == std::string_view::npos || lt < from) return from;
  auto gt = text.rfind('>', lt);
  if (gt == std::string_view::npos || gt < from) return from;
  return gt + 1;
}

// A tag candidate is decided once a '>' follows it.
std::size_t tag_undecided(std::string_view text, std::size_t from) {
  auto last_gt = text.rfind('>');
  if (last_gt == std::string_view::npos || last_gt < from) return from;
  return last_gt + 1;
}

// Calls `each(name, text)` for every element with text, left to right, until
// it answers false.
template <class F>
Status for_each_text_element(const std::string& path, F&& each) {
  static const auto re = compiled(kElementPattern);
  if (!re.ok()) return Err{re.error()};
  return search_file(path, *re, element_undecided,
                     [&](const std::vector<std::optional<scanner::RegexSpan>>& g, std::string_view text) {
                       auto name = g[1]->in(text);
                       if (g[3]->in(text) != name) {
                         // Rejected: look again from the next '<' after this opening tag.
                         auto next = text.find('<', g[0]->begin + 1);
                         return next == std::string_view::npos ? text.size() : next;
                       }
                       auto body = util::trim_white_space(g[2]->in(text));
                       if (body.empty()) return g[0]->end;
                       return each(name, body) ? g[0]->end : std::string_view::npos;
                     });
}

}  // namespace

const std::vector<std::string>& XmlParser::extensions() const {
  static const std::vector<std::string> kExt = {"xml"};
  return kExt;
}

bool XmlParser::supports_streaming() const { return false; }

namespace {
// What a whole-file read would have refused: bytes that are not UTF-8.
Status check_whole_file(const std::string& path) {
  ChunkReader reader;
  if (auto st = reader.open(path); !st.ok()) return Err{"Failed to read file: " + std::move(st).error()};
  if (auto st = reader.check_rest(); !st.ok()) return Err{"Failed to read file: " + std::move(st).error()};
  return ok_status();
}
}  // namespace

Status XmlParser::parse_streaming(const std::string& path, std::optional<std::uint64_t> limit,
                                  const RecordConsumer& consume) const {
  if (limit && *limit == 0) return check_whole_file(path);
  std::uint64_t delivered = 0;
  Status failed = ok_status();
  TW_TRY_VOID(for_each_text_element(path, [&](std::string_view name, std::string_view body) {
    FileRecord r;
    r[std::string(name)] = std::string(body);
    r["_element"] = std::string(name);
    if (auto st = consume(std::move(r)); !st.ok()) {
      failed = std::move(st);
      return false;
    }
    return !(limit && ++delivered >= *limit);
  }));
  if (!failed.ok()) return failed;
  if (limit && delivered >= *limit) return check_whole_file(path);
  return ok_status();
}

Result<FileSchemaSummary> XmlParser::analyze(const std::string& path) const {
  // Five samples per name suffice for the summary; the count of texts is kept for total_rows.
  struct Texts {
    std::vector<std::string> samples;
    std::uint64_t count = 0;
  };
  std::map<std::string, Texts, std::less<>> names;
  TW_TRY_VOID(for_each_text_element(path, [&](std::string_view name, std::string_view body) {
    auto& t = names[std::string(name)];
    if (t.samples.size() < 5) t.samples.emplace_back(body);
    ++t.count;
    return true;
  }));
  static const auto attrs = compiled(kAttributePattern);
  if (!attrs.ok()) return Err{attrs.error()};
  TW_TRY_VOID(
      search_file(path, *attrs, tag_undecided,
                  [&](const std::vector<std::optional<scanner::RegexSpan>>& g, std::string_view text) {
                    names.try_emplace(std::string(g[1]->in(text)));
                    return g[0]->end;
                  }));
  std::uint64_t longest = 0;
  std::vector<ColumnSummary> columns;
  for (auto& [name, t] : names) {
    longest = std::max(longest, t.count);
    columns.push_back(ColumnSummary{name, "string", std::move(t.samples)});
  }
  return make_summary(path, "XML", longest, std::move(columns));
}

}  // namespace tarnwell::file_parsers
