#include "scanner/country_table.hpp"

#include <utility>

#include "util/unicode.hpp"

namespace tarnwell::scanner {
namespace {

constexpr std::string_view kCountryTable =
#include "scanner/data/country_table.inc"
    ;

}  // namespace

namespace table_text {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string_view strip_carriage_returns(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
}

std::string trim_unquote(std::string_view field) {
  field = util::trim_white_space(field);
  while (!field.empty() && field.front() == '"') field.remove_prefix(1);
  while (!field.empty() && field.back() == '"') field.remove_suffix(1);
  return std::string(field);
}

}  // namespace table_text

std::string_view country_table_text() { return kCountryTable; }

std::optional<CountryRow> parse_country_row(std::string_view line) {
  auto fields = table_text::split_fields(table_text::strip_carriage_returns(line));
  if (fields.size() != 7) return std::nullopt;
  CountryRow row;
  row.country_code = table_text::trim_unquote(fields[0]);
  row.country_name = table_text::trim_unquote(fields[1]);
  row.regulatory_framework = table_text::trim_unquote(fields[2]);
  row.encoding = table_text::trim_unquote(fields[3]);
  row.date_format = table_text::trim_unquote(fields[4]);
  row.risk_level = table_text::trim_unquote(fields[5]);
  row.is_default = table_text::trim_unquote(fields[6]) == "1";
  return row;
}

std::vector<CountryRow> parse_countries_csv(std::string_view text) {
  std::vector<CountryRow> rows;
  for (std::string_view line : table_text::split_lines(text))
    if (auto row = parse_country_row(line)) rows.push_back(std::move(*row));
  return rows;
}

std::vector<CountryRow> parse_countries_csv() { return parse_countries_csv(kCountryTable); }

CountryFrameworkMap build_country_framework_map(const std::vector<CountryRow>& rows) {
  CountryFrameworkMap map;
  for (const auto& row : rows) {
    std::string_view framework = util::trim_white_space(row.regulatory_framework);
    if (framework.empty()) continue;
    map.insert_or_assign(row.country_code, std::string(framework));
  }
  return map;
}

const CountryFrameworkMap& country_framework_map() {
  // Function-local statics are initialised once, and concurrent first callers wait.
  static const CountryFrameworkMap map = build_country_framework_map(parse_countries_csv());
  return map;
}

}  // namespace tarnwell::scanner
