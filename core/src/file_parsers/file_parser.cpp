#include "file_parsers/file_parser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_parsers/csv_parser.hpp"
#include "file_parsers/edi_parser.hpp"
#include "file_parsers/json_parser.hpp"
#include "file_parsers/text_parser.hpp"
#include "file_parsers/whole_file.hpp"
#include "file_parsers/xml_parser.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"

namespace tarnwell::file_parsers {

nlohmann::json schema_summary_to_json(const FileSchemaSummary& s) {
  auto columns = nlohmann::json::array();
  for (const auto& c : s.columns)
    columns.push_back({{"name", c.name}, {"data_type", c.data_type}, {"sample_values", c.sample_values}});
  nlohmann::json out = {{"file_name", s.file_name},
                        {"format", s.format},
                        {"columns", std::move(columns)},
                        {"file_size_bytes", s.file_size_bytes}};
  out["total_rows"] = s.total_rows ? nlohmann::json(*s.total_rows) : nlohmann::json(nullptr);
  out["encoding"] = s.encoding ? nlohmann::json(*s.encoding) : nlohmann::json(nullptr);
  return out;
}

bool FileParser::can_parse(std::string_view path) const {
  auto ext = path_extension(path);
  if (!ext) return false;
  for (const auto& e : extensions())
    if (util::ascii_iequals(*ext, e)) return true;
  return false;
}

Result<std::vector<FileRecord>> FileParser::parse(const std::string& path,
                                                  std::optional<std::uint64_t> limit) const {
  std::vector<FileRecord> out;
  auto st = parse_streaming(path, limit, [&](FileRecord&& r) -> Status {
    if (!limit || out.size() < *limit) out.push_back(std::move(r));
    return ok_status();
  });
  if (!st.ok()) return Err{std::move(st).error()};
  return out;
}

std::optional<Status> FileParser::split_records(const std::string&, const RecordTextConsumer&) const {
  return std::nullopt;
}

Result<std::unique_ptr<FileParser>> parser_for_path(std::string_view path) {
  auto ext = path_extension(path);
  if (!ext) return Err{std::string("Unsupported file format: unknown")};
  auto is = [&](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (util::ascii_iequals(*ext, n)) return true;
    return false;
  };
  if (is({"csv", "tsv", "psv"})) return std::unique_ptr<FileParser>(new CsvParser());
  if (is({"json", "jsonl", "ndjson"})) return std::unique_ptr<FileParser>(new JsonParser());
  if (is({"xml"})) return std::unique_ptr<FileParser>(new XmlParser());
  if (is({"edi", "x12", "837", "835", "270", "271", "834"}))
    return std::unique_ptr<FileParser>(new EdiParser());
  if (is({"txt", "log", "fixed", "fwf", "dat"})) return std::unique_ptr<FileParser>(new TextParser());
  return Err{"Unsupported file format: " + std::string(*ext)};
}

std::optional<std::string_view> final_component(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  if (path.empty() || path == "/" || path == ".") return std::nullopt;
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  auto name = final_component(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  auto ext = name->substr(dot + 1);
  if (!util::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

std::string summary_file_name(std::string_view path) {
  auto name = final_component(path);
  if (!name || !util::is_valid_utf8(*name)) return "unknown";
  return std::string(*name);
}

std::uint64_t file_size_or_zero(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string last_os_error() { return util::os_error_text(errno); }

Result<std::string> read_utf8_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{last_os_error()};
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = last_os_error();
      ::close(fd);
      return Err{std::move(e)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!util::is_valid_utf8(text)) return Err{std::string(kInvalidUtf8Text)};
  return text;
}

std::uint64_t max_record_bytes(const util::EnvSource& env) {
  return util::env_unsigned_or("TARNWELL_FILE_MAX_RECORD_BYTES", kDefaultMaxRecordBytes, 1, env);
}

std::string line_too_long_text(std::uint64_t bytes, std::uint64_t limit) {
  return "Line too long: " + std::to_string(bytes) + " bytes (limit " + std::to_string(limit) + ")";
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

Status LineReader::open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return Err{last_os_error()};
  return ok_status();
}

Result<bool> LineReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t old = buf_.size();
  constexpr std::size_t kChunk = 1 << 16;
  buf_.resize(old + kChunk);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + old, kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      buf_.resize(old);
      return Err{last_os_error()};
    }
    buf_.resize(old + static_cast<std::size_t>(n));
    if (n == 0) eof_ = true;
    return n > 0;
  }
}

Status LineReader::skip_byte_order_mark() {
  while (buf_.size() - pos_ < 3) {
    auto more = fill();
    if (!more.ok()) return Err{std::move(more).error()};
    if (!*more) break;
  }
  if (buf_.compare(pos_, 3, "\xEF\xBB\xBF") == 0) pos_ += 3;
  return ok_status();
}

Result<bool> LineReader::next(std::string& line) {
  auto more = next_unchecked(line);
  if (!more.ok() || !*more) return more;
  if (!util::is_valid_utf8(line)) return Err{std::string(kInvalidUtf8Text)};
  return true;
}

Result<bool> LineReader::next_unchecked(std::string& line) {
  std::size_t scanned = pos_;
  for (;;) {
    auto nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::size_t end = nl;
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      if (end - pos_ > limit_) return Err{line_too_long_text(end - pos_, limit_)};
      line.assign(buf_, pos_, end - pos_);
      pos_ = nl + 1;
      break;
    }
    // One byte more than the limit may be a '\r' before the line feed.
    if (buf_.size() - pos_ > limit_ + 1) {
      auto n = measure_long_line();
      if (!n.ok()) return Err{std::move(n).error()};
      return Err{line_too_long_text(*n, limit_)};
    }
    scanned = buf_.size();
    std::size_t consumed = pos_;
    auto more = fill();
    if (!more.ok()) return Err{std::move(more).error()};
    scanned -= consumed;
    if (!*more) {
      if (pos_ == buf_.size()) return false;
      if (buf_.size() - pos_ > limit_) return Err{line_too_long_text(buf_.size() - pos_, limit_)};
      line.assign(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      break;
    }
  }
  return true;
}

Result<std::uint64_t> LineReader::measure_long_line() {
  std::uint64_t length = 0;
  for (;;) {
    auto nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      length += nl - pos_;
      if (nl > pos_ && buf_[nl - 1] == '\r') --length;
      pos_ = nl + 1;
      return length;
    }
    // The last byte stays: it may be the '\r' of a "\r\n" split between reads.
    std::size_t take = buf_.size() - pos_;
    if (take > 1) --take;
    length += take;
    pos_ += take;
    auto more = fill();
    if (!more.ok()) return Err{std::move(more).error()};
    if (!*more) {
      length += buf_.size() - pos_;
      pos_ = buf_.size();
      return length;
    }
  }
}

ChunkReader::~ChunkReader() {
  if (fd_ >= 0) ::close(fd_);
}

Status ChunkReader::open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return Err{last_os_error()};
  return ok_status();
}

void ChunkReader::consume(std::size_t n) { pos_ += std::min(n, valid_ - pos_); }

namespace {
// Bytes at the end of `s` that begin a UTF-8 character not yet complete.
std::size_t incomplete_tail(std::string_view s) {
  std::size_t back = 0;
  while (back < s.size() && back < 4) {
    auto c = static_cast<unsigned char>(s[s.size() - 1 - back]);
    ++back;
    if ((c & 0xC0) != 0x80) {
      std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      return need > back ? back : 0;
    }
  }
  return 0;
}
}  // namespace

Result<bool> ChunkReader::fill() {
  if (eof_) return false;
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    base_ += pos_;
    valid_ -= pos_;
    pos_ = 0;
  }
  constexpr std::size_t kChunk = 1 << 16;
  for (;;) {
    std::size_t old = buf_.size();
    buf_.resize(old + kChunk);
    ssize_t n = ::read(fd_, buf_.data() + old, kChunk);
    if (n < 0) {
      buf_.resize(old);
      if (errno == EINTR) continue;
      return Err{last_os_error()};
    }
    buf_.resize(old + static_cast<std::size_t>(n));
    if (n == 0) eof_ = true;
    std::string_view fresh = std::string_view(buf_).substr(valid_);
    std::size_t keep = eof_ ? 0 : incomplete_tail(fresh);
    if (!util::is_valid_utf8(fresh.substr(0, fresh.size() - keep))) return Err{std::string(kInvalidUtf8Text)};
    valid_ = buf_.size() - keep;
    if (eof_) return false;
    // A piece of only an unfinished character gives nothing new yet.
    if (fresh.size() > keep) return true;
  }
}

Status ChunkReader::check_rest() {
  for (;;) {
    consume(valid_ - pos_);
    auto more = fill();
    if (!more.ok()) return Err{std::move(more).error()};
    if (!*more) return ok_status();
  }
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    std::size_t end = nl;
    if (end > pos && text[end - 1] == '\r') --end;
    out.push_back(text.substr(pos, end - pos));
    pos = nl + 1;
  }
  return out;
}

bool parses_as_decimal_float(std::string_view t) {
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (util::ascii_iequals(t, "inf") || util::ascii_iequals(t, "infinity") || util::ascii_iequals(t, "nan"))
    return true;
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  while (digit(i)) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (digit(i)) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == t.size();
}

FileSchemaSummary make_summary(const std::string& path, std::string format, std::uint64_t rows,
                               std::vector<ColumnSummary> columns) {
  FileSchemaSummary s;
  s.file_name = summary_file_name(path);
  s.format = std::move(format);
  s.total_rows = rows;
  s.columns = std::move(columns);
  s.file_size_bytes = file_size_or_zero(path);
  s.encoding = "UTF-8";
  return s;
}

}  // namespace tarnwell::file_parsers
