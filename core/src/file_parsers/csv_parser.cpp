#include "file_parsers/csv_parser.hpp"

#include "file_parsers/csv_rules.hpp"
#include "file_parsers/whole_file.hpp"
#include "util/unicode.hpp"

namespace tarnwell::file_parsers {

char detect_delimiter(std::string_view line) {
  std::size_t comma = 0, tab = 0, bar = 0, semi = 0;
  for (char c : line) {
    comma += c == ',';
    tab += c == '\t';
    bar += c == '|';
    semi += c == ';';
  }
  if (semi > comma && semi > tab && semi > bar) return ';';
  if (bar > comma && bar > tab) return '|';
  if (tab > comma) return '\t';
  return ',';
}

std::string_view delimiter_format(char delimiter) {
  switch (delimiter) {
    case '\t':
      return "TSV";
    case '|':
      return "PSV";
    case ';':
      return "CSV (semicolon)";
    default:
      return "CSV";
  }
}

void split_delimited(std::string_view line, char delimiter, std::vector<std::string>& fields) {
  fields.clear();
  std::string field;
  bool quoted = false;
  auto end_field = [&] {
    fields.emplace_back(util::trim_white_space(field));
    field.clear();
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == delimiter && !quoted) {
      end_field();
    } else {
      field.push_back(c);
    }
  }
  end_field();
}

void build_delimited_record(const std::vector<std::string>& header, std::vector<std::string>& fields,
                            FileRecord& record) {
  record.clear();
  for (std::size_t i = 0; i < header.size(); ++i)
    record[header[i]] = i < fields.size() ? nlohmann::json(std::move(fields[i])) : nlohmann::json(nullptr);
}

std::string infer_delimited_type(const std::vector<std::string>& samples) {
  if (samples.empty()) return "string";
  bool numeric = true, dot = false;
  for (const auto& s : samples) {
    if (s.empty() || !parses_as_decimal_float(s)) {
      numeric = false;
      break;
    }
    dot = dot || s.find('.') != std::string::npos;
  }
  if (numeric) return dot ? "float" : "integer";
  for (const auto& s : samples) {
    auto l = util::ascii_lower(s);
    if (l != "true" && l != "false" && l != "yes" && l != "no" && l != "1" && l != "0") return "string";
  }
  return "boolean";
}

const std::vector<std::string>& CsvParser::extensions() const {
  static const std::vector<std::string> kExt = {"csv", "tsv", "psv"};
  return kExt;
}

bool CsvParser::supports_streaming() const { return true; }

Result<FileSchemaSummary> CsvParser::analyze(const std::string& path) const {
  // One pass that keeps only the header, the first five records and a count.
  constexpr std::size_t kSampleRows = 5;
  auto fail = [](std::string e) { return Err{"Failed to read file: " + std::move(e)}; };
  LineReader reader;
  if (auto st = reader.open(path); !st.ok()) return fail(std::move(st).error());
  if (auto st = reader.skip_byte_order_mark(); !st.ok()) return fail(std::move(st).error());

  char delimiter = ',';
  bool have_header = false;
  std::vector<std::string> header, fields;
  std::vector<FileRecord> first_records;
  std::uint64_t rows = 0;
  std::string line;
  for (;;) {
    auto more = reader.next(line);
    if (!more.ok()) return fail(std::move(more).error());
    if (!*more) break;
    if (util::is_blank(line)) continue;
    if (!have_header) {
      delimiter = detect_delimiter(line);
      split_delimited(line, delimiter, header);
      have_header = true;
      continue;
    }
    ++rows;
    if (first_records.size() < kSampleRows) {
      split_delimited(line, delimiter, fields);
      FileRecord record;
      build_delimited_record(header, fields, record);
      first_records.push_back(std::move(record));
    }
  }

  std::vector<ColumnSummary> columns;
  for (const auto& name : header) {
    ColumnSummary c;
    c.name = name;
    for (const auto& r : first_records) {
      auto it = r.find(name);
      if (it != r.end() && it->second.is_string()) c.sample_values.push_back(it->second.get<std::string>());
    }
    c.data_type = infer_delimited_type(c.sample_values);
    columns.push_back(std::move(c));
  }
  return make_summary(path, std::string(delimiter_format(delimiter)), rows, std::move(columns));
}

Status CsvParser::parse_streaming(const std::string& path, std::optional<std::uint64_t> limit,
                                  const RecordConsumer& consume) const {
  LineReader reader;
  if (auto st = reader.open(path); !st.ok()) return Err{"Failed to open file: " + std::move(st).error()};
  if (auto st = reader.skip_byte_order_mark(); !st.ok()) return Err{"Read error: " + std::move(st).error()};
  char delimiter = ',';
  bool have_header = false;
  std::vector<std::string> header, fields;
  std::uint64_t delivered = 0;
  std::string line;
  for (;;) {
    auto more = reader.next(line);
    if (!more.ok()) return Err{"Read error: " + std::move(more).error()};
    if (!*more) return ok_status();
    if (util::is_blank(line)) continue;
    if (!have_header) {
      delimiter = detect_delimiter(line);
      split_delimited(line, delimiter, header);
      have_header = true;
      continue;
    }
    if (limit && delivered >= *limit) return ok_status();
    split_delimited(line, delimiter, fields);
    FileRecord record;
    build_delimited_record(header, fields, record);
    TW_TRY_VOID(consume(std::move(record)));
    ++delivered;
  }
}

namespace {
class CsvRecordBuilder final : public RecordBuilder {
 public:
  CsvRecordBuilder(std::vector<std::string> header, char delimiter)
      : header_(std::move(header)), delimiter_(delimiter) {}
  Status build(std::string_view text, std::uint64_t, FileRecord& record) const override {
    if (!util::is_valid_utf8(text)) return Err{"Read error: " + std::string(kInvalidUtf8Text)};
    std::vector<std::string> fields;
    split_delimited(text, delimiter_, fields);
    build_delimited_record(header_, fields, record);
    return ok_status();
  }

 private:
  std::vector<std::string> header_;
  char delimiter_;
};
}  // namespace

std::optional<Status> CsvParser::split_records(const std::string& path,
                                               const RecordTextConsumer& take) const {
  LineReader reader;
  if (auto st = reader.open(path); !st.ok()) return Err{"Failed to open file: " + std::move(st).error()};
  if (auto st = reader.skip_byte_order_mark(); !st.ok()) return Err{"Read error: " + std::move(st).error()};
  std::shared_ptr<const RecordBuilder> builder;
  std::string line;
  for (;;) {
    // The header is read and checked here; data lines are checked by the builder.
    auto more = builder ? reader.next_unchecked(line) : reader.next(line);
    if (!more.ok()) return Err{"Read error: " + std::move(more).error()};
    if (!*more) return ok_status();
    // A line of white space only is UTF-8, so this needs no check first.
    if (util::is_blank(line)) continue;
    if (!builder) {
      char delimiter = detect_delimiter(line);
      std::vector<std::string> header;
      split_delimited(line, delimiter, header);
      builder = std::make_shared<CsvRecordBuilder>(std::move(header), delimiter);
      continue;
    }
    TW_TRY_VOID(take(builder, std::move(line), 0));
  }
}

}  // namespace tarnwell::file_parsers
