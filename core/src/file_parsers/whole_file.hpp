#pragma once
// For the formats read whole: hands the records of parse() to a consumer.

#include "file_parsers/file_parser.hpp"

namespace tarnwell::file_parsers {

Status deliver_parsed(Result<std::vector<FileRecord>> parsed, const RecordConsumer& consume);

// A summary with the fields every parser fills the same way.
FileSchemaSummary make_summary(const std::string& path, std::string format, std::uint64_t rows,
                               std::vector<ColumnSummary> columns);

}  // namespace tarnwell::file_parsers
