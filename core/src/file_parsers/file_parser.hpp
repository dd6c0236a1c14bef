#pragma once
// One interface over every local data-file format the file scans read.
//
// A parser offers two views of a file: `analyze` summarises its structure for
// the schema view, and `parse` / `parse_streaming` turn it into flat records
// whose values go to the detection engine. Parsers hold no state and touch
// nothing but the file system; any number of threads may use one at once, and
// every call opens and reads the file afresh. Failures are error texts.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/env.hpp"
#include "util/result.hpp"

namespace tarnwell::file_parsers {

// One row, line, element or segment: key to value. Inserting a present key
// replaces its value; consumers must not rely on the key order.
using FileRecord = std::unordered_map<std::string, nlohmann::json>;

struct ColumnSummary {
  std::string name;
  std::string data_type;                   // "integer", "float", "boolean" or "string"
  std::vector<std::string> sample_values;  // at most five
};

struct FileSchemaSummary {
  std::string file_name;  // final path component, "unknown" when it is not UTF-8
  std::string format;
  std::optional<std::uint64_t> total_rows;
  std::vector<ColumnSummary> columns;
  std::uint64_t file_size_bytes = 0;  // 0 when the metadata cannot be read
  std::optional<std::string> encoding;
};

// The summary's JSON form (keys columns, encoding, file_name, file_size_bytes,
// format, total_rows; each column data_type, name, sample_values).
nlohmann::json schema_summary_to_json(const FileSchemaSummary& summary);

// Takes each record; an error stops the parse and becomes its result unchanged.
using RecordConsumer = std::function<Status(FileRecord&&)>;

// Turns one record's text, as split_records handed it over, into the record
// parse_streaming gives for it, or that operation's error text. Thread-safe.
class RecordBuilder {
 public:
  virtual ~RecordBuilder() = default;
  virtual Status build(std::string_view text, std::uint64_t number, FileRecord& record) const = 0;
};
// Takes each record's text (and its line number where the format has one)
// with the builder for it.
using RecordTextConsumer =
    std::function<Status(const std::shared_ptr<const RecordBuilder>&, std::string&&, std::uint64_t number)>;

class FileParser {
 public:
  virtual ~FileParser() = default;
  // The parser's own lower-case extensions.
  virtual const std::vector<std::string>& extensions() const = 0;
  // True when the path's extension is one of extensions() (ASCII case-insensitive).
  bool can_parse(std::string_view path) const;
  virtual Result<FileSchemaSummary> analyze(const std::string& path) const = 0;
  // The records in file order, at most `limit` of them (none: all).
  virtual Result<std::vector<FileRecord>> parse(const std::string& path,
                                                std::optional<std::uint64_t> limit) const;
  // Hands each record to `consume` in file order until the records or the
  // limit run out.
  virtual Status parse_streaming(const std::string& path, std::optional<std::uint64_t> limit,
                                 const RecordConsumer& consume) const = 0;
  virtual bool supports_streaming() const = 0;
  // For formats whose records can be built apart from reading, so that a
  // scan reads on one thread and builds on many: hands each record's text to
  // `take` in file order. Building the texts in order gives exactly the
  // records and the first error that parse_streaming gives; an error of the
  // read itself comes after the texts before it. Nothing when the format or
  // this file does not allow it (then parse_streaming is used).
  virtual std::optional<Status> split_records(const std::string& path, const RecordTextConsumer& take) const;
};

// The parser for the path's extension, or "Unsupported file format: {}" (the
// extension as written, "unknown" when there is none). No file access.
Result<std::unique_ptr<FileParser>> parser_for_path(std::string_view path);

// The final component of a path (trailing separators and "." components
// ignored); nothing for a root, an empty path or a path ending in "..".
std::optional<std::string_view> final_component(std::string_view path);
// The text after the last '.' of the final component, when that dot is not
// its first character and the text is UTF-8; nothing otherwise.
std::optional<std::string_view> path_extension(std::string_view path);
// The final component when it is UTF-8, else "unknown".
std::string summary_file_name(std::string_view path);
// The file's size from its metadata (links followed), 0 when unreadable.
std::uint64_t file_size_or_zero(const std::string& path);

// "{strerror} (os error N)" of the last failed call.
std::string last_os_error();
inline constexpr const char* kInvalidUtf8Text = "stream did not contain valid UTF-8";

// The whole file as UTF-8 text, or the system's message (kInvalidUtf8Text for
// bad bytes). Callers add their own prefix.
Result<std::string> read_utf8_file(const std::string& path);

// The longest line, record or single value a file may hold, from
// TARNWELL_FILE_MAX_RECORD_BYTES (default 16 MiB; 0 or unreadable: the
// default). Reading a file never holds much more than this at once.
inline constexpr std::uint64_t kDefaultMaxRecordBytes = 16ull << 20;
std::uint64_t max_record_bytes(const util::EnvSource& env = util::default_env());

// "Line too long: {n} bytes (limit {limit})".
std::string line_too_long_text(std::uint64_t bytes, std::uint64_t limit);

// Reads a file one line at a time: lines end at '\n', one '\r' directly
// before it is removed, and a final line break starts no extra line. Each
// line must be UTF-8 and at most `max_record_bytes()` long; a longer line is
// an error (line_too_long_text), measured without being held. Holds one
// buffer and one line.
class LineReader {
 public:
  LineReader() : limit_(max_record_bytes()) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The system's message when the file cannot be opened.
  Status open(const std::string& path);
  // True with the next line in `line`, false at the end; an error text when
  // the file cannot be read or the line is not UTF-8.
  Result<bool> next(std::string& line);
  // As next(), without checking that the line is UTF-8.
  Result<bool> next_unchecked(std::string& line);
  // Drops a byte-order mark at the very start of the file, if one is there.
  Status skip_byte_order_mark();

 private:
  Result<bool> fill();
  // The length of an over-long line that starts at pos_, read to its end.
  Result<std::uint64_t> measure_long_line();
  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  std::uint64_t limit_;
};

// Reads a file in pieces of whole UTF-8 characters, for the formats that are
// not line-based. The caller looks at `text()` (the unconsumed bytes held),
// asks for more with `fill()` and drops what it is done with through
// `consume()`, so memory follows what the caller keeps, not the file.
class ChunkReader {
 public:
  ChunkReader() = default;
  ~ChunkReader();
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  Status open(const std::string& path);
  // Appends the next piece; false at the end of the file. The system's
  // message when reading fails, kInvalidUtf8Text for bytes that are not
  // UTF-8 (an incomplete character at the end of the file included).
  Result<bool> fill();
  std::string_view text() const { return std::string_view(buf_).substr(pos_, valid_ - pos_); }
  // Drops the first n bytes of text().
  void consume(std::size_t n);
  bool at_end() const { return eof_ && pos_ == valid_; }
  // True once the end of the file has been read.
  bool eof() const { return eof_; }
  // File offset of text()[0].
  std::uint64_t offset() const { return base_ + pos_; }
  // Reads the rest of the file only to check that it is UTF-8.
  Status check_rest();

 private:
  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0, valid_ = 0;
  std::uint64_t base_ = 0;
  bool eof_ = false;
};

// Splits whole text into lines by the LineReader's rule.
std::vector<std::string_view> split_lines(std::string_view text);

// Decimal floating-point notation as the number reader takes it: optional
// sign, digits with optional fraction and exponent, or inf/infinity/nan.
bool parses_as_decimal_float(std::string_view text);

}  // namespace tarnwell::file_parsers
