#include "file_parsers/json_parser.hpp"

#include <unordered_map>

#include "file_parsers/whole_file.hpp"
#include "util/json_value.hpp"
#include "util/json_write.hpp"
#include "util/unicode.hpp"

namespace tarnwell::file_parsers {
namespace {

util::JsonParseOptions parse_options() {
  util::JsonParseOptions o;
  // The reader refuses the container that reaches max_depth.
  o.max_depth = JsonParser::kMaxNesting + 1;
  return o;
}

Result<nlohmann::json> read_value(std::string_view text) {
  auto v = util::parse_json_to_nlohmann(text, parse_options());
  if (!v.ok()) return Err{v.error().text()};
  return std::move(v).value();
}

bool is_json_extension(const std::string& path) {
  auto ext = path_extension(path);
  return ext && util::ascii_iequals(*ext, "json");
}

// The first byte that the streaming reader does not skip as leading space.
std::optional<char> first_significant_byte(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return c;
  return std::nullopt;
}

Result<nlohmann::json> read_array_form(std::string_view text) {
  auto open = text.find('[');
  auto arr = read_value(util::trim_white_space(text.substr(open)));
  if (!arr.ok()) return Err{"Invalid JSON array: " + arr.error()};
  if (!arr->is_array()) return Err{std::string("Invalid JSON array: expected an array")};
  return arr;
}

// A ".json" file that is one value as a whole, when its first line is not
// a value of its own.
std::optional<nlohmann::json> whole_file_value(const std::string& path) {
  if (!is_json_extension(path)) return std::nullopt;
  auto text = read_utf8_file(path);
  if (!text.ok()) return std::nullopt;
  auto v = read_value(util::trim_white_space(*text));
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

std::string sample_text(const nlohmann::json& v) {
  return v.is_string() ? v.get<std::string>() : util::json_compact(v);
}

class SchemaAccumulator {
 public:
  void add(const nlohmann::json& value) {
    flatten_json_for_schema(value, "", [this](const std::string& key, std::string sample) {
      auto [it, fresh] = index_.try_emplace(key, columns_.size());
      if (fresh) columns_.push_back(ColumnSummary{key, "", {}});
      auto& c = columns_[it->second];
      if (c.sample_values.size() < 5) c.sample_values.push_back(std::move(sample));
    });
  }
  std::vector<ColumnSummary> finish() {
    for (auto& c : columns_) c.data_type = infer(c.sample_values);
    return std::move(columns_);
  }

 private:
  static std::string infer(const std::vector<std::string>& samples) {
    if (samples.empty()) return "string";
    bool numeric = true, dot = false;
    for (const auto& s : samples) {
      if (!parses_as_decimal_float(s)) {
        numeric = false;
        break;
      }
      dot = dot || s.find('.') != std::string::npos;
    }
    if (numeric) return dot ? "float" : "integer";
    for (const auto& s : samples)
      if (s != "true" && s != "True" && s != "false" && s != "False" && s != "1" && s != "0") return "string";
    return "boolean";
  }
  std::vector<ColumnSummary> columns_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

void flatten_json_record(const nlohmann::json& value, const std::string& prefix, FileRecord& out) {
  if (value.is_object()) {
    for (const auto& [k, v] : value.items())
      flatten_json_record(v, prefix.empty() ? k : prefix + "." + k, out);
    return;
  }
  if (prefix.empty()) return;
  if (value.is_array()) {
    std::string joined;
    bool first = true;
    for (const auto& item : value) {
      if (item.is_null()) continue;
      if (!first) joined += ", ";
      first = false;
      joined += sample_text(item);
    }
    out[prefix] = std::move(joined);
    return;
  }
  out[prefix] = value;
}

void flatten_json_for_schema(const nlohmann::json& value, const std::string& prefix,
                             const std::function<void(const std::string&, std::string)>& add) {
  if (value.is_object()) {
    for (const auto& [k, v] : value.items())
      flatten_json_for_schema(v, prefix.empty() ? k : prefix + "." + k, add);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      flatten_json_for_schema(value[i], prefix + "[" + std::to_string(i) + "]", add);
  } else if (!prefix.empty()) {
    add(prefix, sample_text(value));
  }
}

const std::vector<std::string>& JsonParser::extensions() const {
  static const std::vector<std::string> kExt = {"json", "jsonl", "ndjson"};
  return kExt;
}

bool JsonParser::supports_streaming() const { return true; }

Result<FileSchemaSummary> JsonParser::analyze(const std::string& path) const {
  // JSON Lines are summarised in one pass that keeps five samples per key;
  // only the array form is held whole.
  auto fail = [](std::string e) { return Err{"Failed to read file: " + std::move(e)}; };
  LineReader reader;
  if (auto st = reader.open(path); !st.ok()) return fail(std::move(st).error());
  SchemaAccumulator schema;
  std::uint64_t rows = 0;
  bool first = true;
  std::string line;
  for (;;) {
    auto more = reader.next(line);
    if (!more.ok()) return fail(std::move(more).error());
    if (!*more) break;
    auto trimmed = util::trim_white_space(line);
    if (trimmed.empty()) continue;
    if (first && trimmed.front() == '[') {
      auto text = read_utf8_file(path);
      if (!text.ok()) return fail(std::move(text).error());
      auto arr = read_array_form(*text);
      if (!arr.ok()) return Err{std::move(arr).error()};
      for (const auto& item : *arr) schema.add(item);
      return make_summary(path, "JSON", arr->size(), schema.finish());
    }
    auto v = read_value(trimmed);
    if (!v.ok()) {
      if (first)
        if (auto whole = whole_file_value(path)) {
          schema.add(*whole);
          return make_summary(path, "JSON", 1, schema.finish());
        }
      return Err{"Invalid JSON line: " + v.error()};
    }
    first = false;
    schema.add(*v);
    ++rows;
  }
  if (rows == 0) return make_summary(path, "JSON", 0, {});
  return make_summary(path, "JSON Lines", rows, schema.finish());
}

Status JsonParser::parse_streaming(const std::string& path, std::optional<std::uint64_t> limit,
                                   const RecordConsumer& consume) const {
  LineReader reader;
  if (auto st = reader.open(path); !st.ok()) return Err{"Failed to open file: " + std::move(st).error()};
  std::uint64_t delivered = 0;
  bool started = false, first_value = true;
  std::string line;
  for (;;) {
    auto more = reader.next(line);
    if (!more.ok()) return Err{"Read error: " + std::move(more).error()};
    if (!*more) return ok_status();
    if (!started) {
      auto c = first_significant_byte(line);
      if (!c) continue;
      started = true;
      if (*c == '[') {
        auto text = read_utf8_file(path);
        if (!text.ok()) return Err{"Read error: " + std::move(text).error()};
        auto arr = read_array_form(*text);
        if (!arr.ok()) return Err{std::move(arr).error()};
        for (const auto& item : *arr) {
          if (limit && delivered >= *limit) break;
          FileRecord r;
          flatten_json_record(item, "", r);
          TW_TRY_VOID(consume(std::move(r)));
          ++delivered;
        }
        return ok_status();
      }
    }
    auto trimmed = util::trim_white_space(line);
    if (trimmed.empty()) continue;
    if (limit && delivered >= *limit) return ok_status();
    auto v = read_value(trimmed);
    if (!v.ok()) {
      if (first_value)
        if (auto whole = whole_file_value(path)) {
          FileRecord r;
          flatten_json_record(*whole, "", r);
          return consume(std::move(r));
        }
      return Err{"Invalid JSON line: " + v.error()};
    }
    first_value = false;
    FileRecord r;
    flatten_json_record(*v, "", r);
    TW_TRY_VOID(consume(std::move(r)));
    if (limit && ++delivered >= *limit) return ok_status();
  }
}

}  // namespace tarnwell::file_parsers
