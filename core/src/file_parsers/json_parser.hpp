#pragma once
// The parser for JSON documents and JSON Lines: a file whose text starts with
// '[' is one array of records, any other file holds one value per line. A
// ".json" file that is not valid JSON Lines but is one JSON value as a whole
// (a pretty-printed object) is read as that one value.

#include <string>
#include <vector>

#include "file_parsers/file_parser.hpp"

namespace tarnwell::file_parsers {

class JsonParser final : public FileParser {
 public:
  // Deepest accepted nesting of arrays and objects.
  static constexpr int kMaxNesting = 128;

  const std::vector<std::string>& extensions() const override;
  Result<FileSchemaSummary> analyze(const std::string& path) const override;
  Status parse_streaming(const std::string& path, std::optional<std::uint64_t> limit,
                         const RecordConsumer& consume) const override;
  bool supports_streaming() const override;
  std::optional<Status> split_records(const std::string& path, const RecordTextConsumer& take) const override;
};

// One record from a top-level value: objects flatten to dotted keys (members
// in byte order), an array below the top becomes one text of its items joined
// by ", " (strings as they are, nulls left out, others as compact JSON),
// scalars keep their JSON type. A top-level value that is not an object gives
// an empty record.
void flatten_json_record(const nlohmann::json& value, const std::string& prefix, FileRecord& out);

// Schema keys and their sample texts from a top-level value: objects as in
// records, array items under "{prefix}[{index}]". Calls `add(key, sample)`
// once per leaf, in first-appearance order.
void flatten_json_for_schema(const nlohmann::json& value, const std::string& prefix,
                             const std::function<void(const std::string&, std::string)>& add);

}  // namespace tarnwell::file_parsers
