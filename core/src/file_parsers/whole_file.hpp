#pragma once
// Helpers the parsers share.

#include "file_parsers/file_parser.hpp"

namespace tarnwell::file_parsers {

// A summary with the fields every parser fills the same way.
FileSchemaSummary make_summary(const std::string& path, std::string format, std::uint64_t rows,
                               std::vector<ColumnSummary> columns);

}  // namespace tarnwell::file_parsers
