#include "models/enum_json.hpp"

#include <cstdio>

namespace tarnwell::models {

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string: {
      std::string out = "string ";
      append_json_string(out, value.get_ref<const std::string&>());
      return out;
    }
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type_message(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string unknown_variant_message(std::string_view variant, const std::vector<std::string_view>& expected) {
  std::string out = "unknown variant `" + std::string(variant) + "`, ";
  if (expected.empty()) return out + "there are no variants";
  if (expected.size() == 1) return out + "expected `" + std::string(expected[0]) + "`";
  if (expected.size() == 2) {
    return out + "expected `" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
  }
  out += "expected one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += expected[i];
    out += '`';
  }
  return out;
}

Result<std::size_t> read_unit_enum(const nlohmann::json& value, const std::vector<std::string_view>& names,
                                   std::string_view expected_what) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    if (value.size() != 1) return Err{std::string("invalid value: map, expected map with a single key")};
    const auto it = value.begin();
    name = &it.key();
    if (!it.value().is_null()) {
      for (const auto& n : names) {
        if (n == *name) return Err{invalid_type_message(it.value(), "unit variant")};
      }
    }
  } else {
    return Err{invalid_type_message(value, expected_what)};
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return i;
  }
  return Err{unknown_variant_message(*name, names)};
}

}  // namespace tarnwell::models
