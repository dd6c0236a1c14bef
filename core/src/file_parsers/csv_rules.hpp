#pragma once
// The delimited-text rules on their own, for the parser and its tests.

#include <string>
#include <string_view>
#include <vector>

#include "file_parsers/file_parser.hpp"

namespace tarnwell::file_parsers {

// ';' when it outnumbers each of the others, else '|' over comma and tab,
// else tab over comma, else comma (ties go to comma, tab, '|', ';').
char detect_delimiter(std::string_view line);
// "CSV", "TSV", "PSV" or "CSV (semicolon)".
std::string_view delimiter_format(char delimiter);
// Fields of one line: quotes toggle quoting anywhere and are not copied, a
// doubled quote inside quotes is one quote, each field trimmed afterwards.
void split_delimited(std::string_view line, char delimiter, std::vector<std::string>& fields);
// Header name i to field i (null past the line's end); `fields` is consumed.
void build_delimited_record(const std::vector<std::string>& header, std::vector<std::string>& fields,
                            FileRecord& record);
// "integer", "float", "boolean" or "string" from up to five samples.
std::string infer_delimited_type(const std::vector<std::string>& samples);

}  // namespace tarnwell::file_parsers
