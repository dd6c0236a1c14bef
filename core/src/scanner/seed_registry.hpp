#pragma once
// The seed-pattern registry: country-specific detection patterns built into
// the server as a text table, parsed once per process.
//
// Text format: UTF-8, lines separated by "\n" (trailing carriage returns
// ignored). The first line is a header and is never read. Each data line has
// at least eleven comma-separated fields and no quoting:
//   id, country_code, entity_name, regex_pattern..., weight, category,
//   is_global, validation_logic, description, last_updated, is_selected
// The first three fields are taken from the front and the last seven from the
// back; everything between them, rejoined with ",", is the expression, so
// only the expression may hold commas. Lines that do not read cleanly are
// skipped silently (see parse_seed_pattern_csv).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/pii_type.hpp"

namespace tarnwell::scanner {

// One registry line, as read. A plain value that owns its texts.
struct SeedPatternRow {
  std::string country_code;  // "ALL" on global rows
  // The entity name as written in the table: the key by which stored
  // patterns and explicit selections name the row. Rows of different
  // countries may share it.
  std::string entity_name;
  // Display name: the entity name on global rows, otherwise
  // "{entity_name} ({country_code})".
  std::string name;
  std::string regex;                    // un-escaped
  std::string category;                 // letter case kept; may be empty
  std::vector<std::string> frameworks;  // pre-tagged frameworks, usually none
  models::PiiType pii_type;
  bool is_global = false;
  std::uint8_t weight = 0;
  friend bool operator==(const SeedPatternRow&, const SeedPatternRow&) = default;
};

// The 27 EU member states and IS, LI, NO.
inline constexpr std::array<std::string_view, 30> GDPR_COUNTRY_CODES{
    "AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR", "DE", "GR", "HU", "IE", "IT",
    "LV", "LT", "LU", "MT", "NL", "PL", "PT", "RO", "SK", "SI", "ES", "SE", "IS", "LI", "NO"};

// True when `code` is one of GDPR_COUNTRY_CODES, ignoring ASCII case.
bool is_gdpr_country(std::string_view code);

// The built-in table's text (header first, ending with "\n"). Valid for the
// whole process.
std::string_view seed_pattern_table_text();

// The process-wide rows of the built-in table, in line order. The first call
// parses the table (other callers wait); the reference stays valid until exit
// and the rows never change.
const std::vector<SeedPatternRow>& seed_pattern_rows();

// Every readable data line of `text` (its first line is the header). A fresh
// list on each call.
std::vector<SeedPatternRow> parse_seed_pattern_table(std::string_view text);

// Reads one data line. Nothing when the line has fewer than eleven fields, an
// empty country code, entity name or expression, the category "disabled"
// (ASCII case ignored), or an expression the pattern engine refuses.
std::optional<SeedPatternRow> parse_seed_pattern_csv(std::string_view line);

// The expression column's text rule, applied after trimming and unquoting:
// every backslash-"n" pair is removed, the text is trimmed again, and every
// run of backslashes becomes one.
std::string unescape_seed_expression(std::string_view raw);

// Frameworks a row carries whatever its country: the IBAN rows of GDPR
// countries and the financial SWIFT/BIC rows. Empty for every other row.
std::vector<std::string> seed_row_frameworks(std::string_view name, std::string_view country_code,
                                             std::string_view category);

// The PII type named by a row's display name and category. Keywords of the
// name count only as whole words (ASCII case ignored), so "bic" is not found
// in "Arabic" nor "ration" in "Registration".
models::PiiType seed_row_pii_type(std::string_view name, std::string_view category);

}  // namespace tarnwell::scanner
