#pragma once
// Small JSON helpers shared by the record and enumeration readers of this
// folder: the error texts of the strict reader for values already parsed
// into nlohmann::json, and a JSON string writer for compact text.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarnwell::models {

// Appends `s` as a JSON string: quote, backslash and control characters
// escaped (\b \t \n \f \r short, others \u00XX), every other byte as is.
void append_json_string(std::string& out, std::string_view s);

// How an error text names a value it met: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// "invalid type: {found}, expected {expected}".
std::string invalid_type_message(const nlohmann::json& found, std::string_view expected);

// "unknown variant `x`, expected one of `a`, `b`, ..." (with the shorter
// forms for one or two names).
std::string unknown_variant_message(std::string_view variant, const std::vector<std::string_view>& expected);

// Reads an enumeration without data: a string equal to one of `names`, or an
// object with one member named so whose value is null. Gives the index.
Result<std::size_t> read_unit_enum(const nlohmann::json& value, const std::vector<std::string_view>& names,
                                   std::string_view expected_what = "string or map");

}  // namespace tarnwell::models
