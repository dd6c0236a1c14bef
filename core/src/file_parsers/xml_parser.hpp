#pragma once
// The parser for XML, read as its leaf elements that carry text. The file is
// searched piece by piece; only an unfinished tag or text is held.

#include "file_parsers/file_parser.hpp"

namespace tarnwell::file_parsers {

class XmlParser final : public FileParser {
 public:
  const std::vector<std::string>& extensions() const override;
  Result<FileSchemaSummary> analyze(const std::string& path) const override;
  Status parse_streaming(const std::string& path, std::optional<std::uint64_t> limit,
                         const RecordConsumer& consume) const override;
  bool supports_streaming() const override;
};

}  // namespace tarnwell::file_parsers
