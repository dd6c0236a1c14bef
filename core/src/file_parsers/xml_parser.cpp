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

// Calls `each(name, text)` for every element with text, left to right.
template <class F>
Status for_each_text_element(std::string_view text, F&& each) {
  static const auto re = compiled(kElementPattern);
  if (!re.ok()) return Err{re.error()};
  std::size_t from = 0;
  while (from < text.size()) {
    auto groups = re->captures(text, from);
    if (!groups) break;
    const auto& g = *groups;
    auto name = g[1]->in(text);
    if (g[3]->in(text) != name) {
      // Rejected: look again from the next '<' after this opening tag.
      auto next = text.find('<', g[0]->begin + 1);
      if (next == std::string_view::npos) break;
      from = next;
      continue;
    }
    auto body = util::trim_white_space(g[2]->in(text));
    from = g[0]->end;
    if (body.empty()) continue;
    if (!each(name, body)) break;
  }
  return ok_status();
}

}  // namespace

const std::vector<std::string>& XmlParser::extensions() const {
  static const std::vector<std::string> kExt = {"xml"};
  return kExt;
}

bool XmlParser::supports_streaming() const { return false; }

Result<std::vector<FileRecord>> XmlParser::parse(const std::string& path,
                                                 std::optional<std::uint64_t> limit) const {
  auto text = read_utf8_file(path);
  if (!text.ok()) return Err{"Failed to read file: " + text.error()};
  std::vector<FileRecord> out;
  if (limit && *limit == 0) return out;
  TW_TRY_VOID(for_each_text_element(*text, [&](std::string_view name, std::string_view body) {
    FileRecord r;
    r[std::string(name)] = std::string(body);
    r["_element"] = std::string(name);
    out.push_back(std::move(r));
    return !(limit && out.size() >= *limit);
  }));
  return out;
}

Status XmlParser::parse_streaming(const std::string& path, std::optional<std::uint64_t> limit,
                                  const RecordConsumer& consume) const {
  return deliver_parsed(parse(path, limit), consume);
}

Result<FileSchemaSummary> XmlParser::analyze(const std::string& path) const {
  auto text = read_utf8_file(path);
  if (!text.ok()) return Err{"Failed to read file: " + text.error()};
  // Five samples per name suffice for the summary; the count of texts is kept for total_rows.
  struct Texts {
    std::vector<std::string> samples;
    std::uint64_t count = 0;
  };
  std::map<std::string, Texts, std::less<>> names;
  TW_TRY_VOID(for_each_text_element(*text, [&](std::string_view name, std::string_view body) {
    auto& t = names[std::string(name)];
    if (t.samples.size() < 5) t.samples.emplace_back(body);
    ++t.count;
    return true;
  }));
  static const auto attrs = compiled(kAttributePattern);
  if (!attrs.ok()) return Err{attrs.error()};
  std::string_view all = *text;
  std::size_t from = 0;
  while (auto m = attrs->captures(all, from)) {
    names.try_emplace(std::string((*m)[1]->in(all)));
    from = (*m)[0]->end;
  }
  std::uint64_t longest = 0;
  std::vector<ColumnSummary> columns;
  for (auto& [name, t] : names) {
    longest = std::max(longest, t.count);
    columns.push_back(ColumnSummary{name, "string", std::move(t.samples)});
  }
  return make_summary(path, "XML", longest, std::move(columns));
}

}  // namespace tarnwell::file_parsers
