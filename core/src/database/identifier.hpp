#pragma once
// Names that go into SQL text pass validate_identifier first and are then put
// between the dialect's quotes; names are never escaped. Values are always
// bound as statement parameters.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/config.hpp"
#include "database/error.hpp"
#include "util/result.hpp"

namespace tarnwell::database {

// 1 to 128 characters; starts with a letter (Unicode Alphabetic) or "_";
// then letters, digits (Nd, Nl, No), "_" and "-"; no "--"; no trailing "-".
// Returns a copy of the name, or the refusal message.
Result<std::string> validate_identifier(std::string_view name);
// validate_identifier, then the name between double quotes.
Result<std::string> quote_identifier(std::string_view name);
// Each name quoted, joined with ", "; the first refusal's message otherwise.
Result<std::string> build_column_list(const std::vector<std::string>& columns);

struct PoolLimits {
  std::uint32_t max;
  std::uint32_t min;
};
// TARNWELL_DB_POOL_MAX (default 50, 0 not allowed) and TARNWELL_DB_POOL_MIN
// (default 5), the minimum never above the maximum; read at every call.
PoolLimits pool_size_limits();

// The extra connection options of `config`, trimmed, empty pairs dropped, in
// name order. A name in `refused` (ASCII case-insensitive) fails the whole
// call with Configuration "invalid connection option: {name}": such options
// would change the endpoint, the credentials, TLS or the files the client reads.
Result<std::vector<std::pair<std::string, std::string>>, DatabaseError> collect_connection_options(
    const ConnectionConfig& config, const std::vector<std::string_view>& refused);

// Replaces every occurrence of the password in a client's error text.
std::string scrub_secret(std::string text, const std::string& secret);

// Row limits and offsets are written into SQL as signed 64-bit numbers.
inline std::uint64_t clamp_row_count(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::uint64_t>(INT64_MAX) : n;
}

}  // namespace tarnwell::database
