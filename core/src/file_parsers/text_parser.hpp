#pragma once
// The parser for plain text and logs, one record per line, with a name=value pair as its own key.

#include "file_parsers/file_parser.hpp"

namespace tarnwell::file_parsers {

class TextParser final : public FileParser {
 public:
  const std::vector<std::string>& extensions() const override;
  Result<FileSchemaSummary> analyze(const std::string& path) const override;
  Status parse_streaming(const std::string& path, std::optional<std::uint64_t> limit,
                         const RecordConsumer& consume) const override;
  bool supports_streaming() const override;
  std::optional<Status> split_records(const std::string& path, const RecordTextConsumer& take) const override;
};

}  // namespace tarnwell::file_parsers
