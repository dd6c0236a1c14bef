#include "file_parsers/text_parser.hpp"

#include <map>

#include "file_parsers/whole_file.hpp"
#include "scanner/regex.hpp"
#include "util/unicode.hpp"

namespace tarnwell::file_parsers {
namespace {

constexpr std::string_view kKeyValuePattern = R"(([a-zA-Z_]\w*)\s*[=:]\s*(.+))";
constexpr std::size_t kSamples = 5;
constexpr std::size_t kNamedColumns = 20;

Result<scanner::Regex> key_value_regex() {
  static const auto re = [] {
    auto r = scanner::Regex::compile(kKeyValuePattern);
    return r.ok() ? r : Result<scanner::Regex>(Err{"Regex error: " + r.error()});
  }();
  return re;
}

// The line's first name=value or name: value pair.
std::optional<std::pair<std::string_view, std::string_view>> key_value(const scanner::Regex& re,
                                                                       std::string_view line) {
  auto g = re.captures(line);
  if (!g) return std::nullopt;
  return std::pair{(*g)[1]->in(line), util::trim_white_space((*g)[2]->in(line))};
}

// Lines one at a time until `each` answers false; both operations report
// errors as a whole-file read would.
template <class F>
Status for_each_line(const std::string& path, F&& each) {
  LineReader reader;
  if (auto st = reader.open(path); !st.ok()) return Err{"Failed to read file: " + std::move(st).error()};
  std::string line;
  for (std::uint64_t number = 1;; ++number) {
    auto more = reader.next(line);
    if (!more.ok()) return Err{"Failed to read file: " + std::move(more).error()};
    if (!*more) return ok_status();
    if (!TW_TRY(each(line, number))) return ok_status();
  }
}

}  // namespace

const std::vector<std::string>& TextParser::extensions() const {
  static const std::vector<std::string> kExt = {"txt", "log"};
  return kExt;
}

bool TextParser::supports_streaming() const { return false; }

Status TextParser::parse_streaming(const std::string& path, std::optional<std::uint64_t> limit,
                                   const RecordConsumer& consume) const {
  // Read line by line so that memory does not grow with the file.
  auto re = key_value_regex();
  if (!re.ok()) return Err{re.error()};
  std::uint64_t built = 0;
  return for_each_line(path, [&](const std::string& line, std::uint64_t number) -> Result<bool> {
    if (limit && built >= *limit) return false;
    FileRecord r;
    r["line_content"] = line;
    r["line_number"] = number;
    if (auto kv = key_value(*re, line)) r["kv_" + std::string(kv->first)] = std::string(kv->second);
    TW_TRY_VOID(consume(std::move(r)));
    ++built;
    return !(limit && built >= *limit);
  });
}

namespace {
class TextRecordBuilder final : public RecordBuilder {
 public:
  explicit TextRecordBuilder(const scanner::Regex& re) : re_(re) {}
  Status build(std::string_view text, std::uint64_t number, FileRecord& r) const override {
    if (!util::is_valid_utf8(text)) return Err{"Failed to read file: " + std::string(kInvalidUtf8Text)};
    r["line_content"] = std::string(text);
    r["line_number"] = number;
    if (auto kv = key_value(re_, text)) r["kv_" + std::string(kv->first)] = std::string(kv->second);
    return ok_status();
  }

 private:
  const scanner::Regex& re_;
};
}  // namespace

std::optional<Status> TextParser::split_records(const std::string& path,
                                                const RecordTextConsumer& take) const {
  static const auto re = key_value_regex();
  if (!re.ok()) return Err{re.error()};
  LineReader reader;
  if (auto st = reader.open(path); !st.ok()) return Err{"Failed to read file: " + std::move(st).error()};
  std::shared_ptr<const RecordBuilder> builder = std::make_shared<TextRecordBuilder>(*re);
  std::string line;
  for (std::uint64_t number = 1;; ++number) {
    auto more = reader.next_unchecked(line);
    if (!more.ok()) return Err{"Failed to read file: " + std::move(more).error()};
    if (!*more) return ok_status();
    TW_TRY_VOID(take(builder, std::move(line), number));
  }
}

Result<FileSchemaSummary> TextParser::analyze(const std::string& path) const {
  auto re = key_value_regex();
  if (!re.ok()) return Err{re.error()};
  std::vector<std::string> first_lines;
  // Only the first names in byte order are shown, so only they are kept.
  std::map<std::string, std::vector<std::string>, std::less<>> names;
  std::uint64_t lines = 0;
  TW_TRY_VOID(for_each_line(path, [&](const std::string& line, std::uint64_t) -> Result<bool> {
    ++lines;
    if (first_lines.size() < kSamples) first_lines.push_back(line);
    if (auto kv = key_value(*re, line)) {
      auto it = names.find(kv->first);
      if (it == names.end()) {
        if (names.size() == kNamedColumns && std::prev(names.end())->first < kv->first) return true;
        it = names.emplace(std::string(kv->first), std::vector<std::string>{}).first;
        if (names.size() > kNamedColumns) names.erase(std::prev(names.end()));
      }
      if (it->second.size() < kSamples) it->second.emplace_back(kv->second);
    }
    return true;
  }));
  std::vector<ColumnSummary> columns;
  columns.push_back(ColumnSummary{"line_content", "string", std::move(first_lines)});
  columns.push_back(ColumnSummary{"line_number", "integer", {"1", "2"}});
  for (auto& [name, values] : names)
    columns.push_back(ColumnSummary{"kv_" + name, "string", std::move(values)});
  return make_summary(path, "Text", lines, std::move(columns));
}

}  // namespace tarnwell::file_parsers
