#pragma once
// The built-in country table: one line per country with its data-protection
// framework, and the map from country code to framework that regulation
// tagging and the selection by framework read.
//
// Text format: UTF-8, lines separated by "\n" (trailing carriage returns
// ignored), no header, seven comma-separated fields per line (country_code,
// country_name, regulatory_framework, encoding, date_format, risk_level,
// is_default), each trimmed of Unicode white space and then of every leading
// and trailing double quote. Quotes do not protect a comma; a line of any
// other field count is skipped silently.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::scanner {

// One country line. The members are the columns of the store's country
// reference table.
struct CountryRow {
  std::string country_code;
  std::string country_name;
  std::string regulatory_framework;
  std::string encoding;
  std::string date_format;
  std::string risk_level;
  bool is_default = false;  // the seventh field is exactly "1"
  friend bool operator==(const CountryRow&, const CountryRow&) = default;
};

// Country code (as read, case-sensitive) to framework text (trimmed).
using CountryFrameworkMap = std::map<std::string, std::string, std::less<>>;

// The built-in table's text, ending with "\n". Valid for the whole process.
std::string_view country_table_text();

// Reads one line (without or with its "\n" removed); nothing when the line is
// to be skipped.
std::optional<CountryRow> parse_country_row(std::string_view line);

// Every readable line of `text`, in order. A fresh list on each call.
std::vector<CountryRow> parse_countries_csv(std::string_view text);
// The built-in table, parsed afresh.
std::vector<CountryRow> parse_countries_csv();

// The map built from `rows` in order: rows with an empty framework are left
// out, and a later row replaces an earlier one of the same code.
CountryFrameworkMap build_country_framework_map(const std::vector<CountryRow>& rows);

// The process-wide map of the built-in table, built on the first call by one
// thread while others wait; the reference stays valid until exit.
const CountryFrameworkMap& country_framework_map();

// Reading rules shared by the two built-in text tables (this one and the
// seed-pattern registry).
namespace table_text {

// The lines of `text`, split at "\n". A final "\n" ends the last line and
// starts no empty one. Views into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// `line` without the carriage returns at its end.
std::string_view strip_carriage_returns(std::string_view line);

// Every comma-separated field, empty ones kept (no quoting). Views into `line`.
std::vector<std::string_view> split_fields(std::string_view line);

// Trimmed of Unicode white space, then of every leading and trailing '"'.
std::string trim_unquote(std::string_view field);

}  // namespace table_text

}  // namespace tarnwell::scanner
