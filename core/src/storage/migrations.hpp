#pragma once
// The store's tables and the steps that bring any existing store file up to
// them. Every step may run again on a store that already has it: tables are
// created only when missing and columns added only when absent, so a store
// of an older version gains what it lacks and loses nothing.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sql.hpp"

namespace tarnwell::storage {

// Runs every schema and migration step in order; the first fatal failure's
// text is returned.
Status run_migrations(Connection conn);

// Adds `column` with `type` unless `table` has a column of exactly that name
// (case-sensitive). Table, column and type are fixed texts of this module,
// never outside input.
Status ensure_column(Connection conn, std::string_view table, std::string_view column, std::string_view type);

// One row of the pattern-registry listing, read by column position.
struct PatternRegistryRow {
  std::int64_t id = 0;
  std::string country_code;
  std::string entity_name;
  std::string regex_pattern;
  std::string pii_type;
  std::int32_t weight = 0;
  std::optional<std::string> validator;
  std::optional<nlohmann::json> context_keywords;
  std::optional<std::string> confidence_floor;
  std::optional<std::string> classification_label;
  std::optional<std::string> sensitivity_level;
  std::optional<std::string> protection_required;
  std::int32_t is_active = 0;
  std::int32_t is_global = 0;
  std::int32_t current_status = 0;
  std::optional<std::string> country_name;
  std::optional<std::string> regulatory_framework;
  std::string created_at;
  std::string updated_at;
};

// Parses an optional column text as a JSON array of strings, white space
// around it allowed; nothing when absent or anything else.
std::optional<nlohmann::json> parse_json_text_field(const std::optional<std::string>& text);

// Reads the 19 positional columns; a NULL where a value is required, or an
// integer outside 32 bits in a 32-bit field, is an error.
Result<PatternRegistryRow> read_pattern_registry_row(const Row& row);

// Lists credential profiles: each row of `sql` goes through `convert`; a row
// it gives nothing for is skipped, the first error ends the listing.
using AuthProfileConverter = std::function<Result<std::optional<nlohmann::json>>(const Row&)>;
Result<std::vector<nlohmann::json>> list_auth_profiles(Connection conn, std::string_view sql,
                                                       const Params& params,
                                                       const AuthProfileConverter& convert);

}  // namespace tarnwell::storage
