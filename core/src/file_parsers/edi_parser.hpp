#pragma once
// The parser for ANSI X12 interchanges, one record per segment, read segment
// by segment.

#include "file_parsers/file_parser.hpp"

namespace tarnwell::file_parsers {

class EdiParser final : public FileParser {
 public:
  const std::vector<std::string>& extensions() const override;
  Result<FileSchemaSummary> analyze(const std::string& path) const override;
  Status parse_streaming(const std::string& path, std::optional<std::uint64_t> limit,
                         const RecordConsumer& consume) const override;
  bool supports_streaming() const override;
};

}  // namespace tarnwell::file_parsers
