#pragma once
// What the connectors for web-API data sources share: their operation list
// and the small rules they apply alike to names, counts and answer texts.

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "database/connector.hpp"
#include "database/connector_overrides.hpp"
#include "database/http_client.hpp"
#include "database/identifier.hpp"
#include "util/encoding.hpp"
#include "util/json_decode.hpp"

namespace tarnwell::database::web {

inline constexpr const char* kNotConfigured = "Not configured";
inline constexpr const char* kClientNotInitialized = "Client not initialized";
inline constexpr const char* kNotConnected = "Not connected";

// validate_identifier with its refusal as Configuration.
inline DbResult<std::string> checked_name(std::string_view name) {
  auto r = validate_identifier(name);
  if (!r) return Err{DatabaseError::configuration(std::move(r).error())};
  return std::move(r).value();
}

// An optional name, checked where present.
inline DbResult<std::optional<std::string>> checked_optional_name(const std::optional<std::string>& name) {
  if (!name) return std::optional<std::string>{};
  return std::optional<std::string>{TW_TRY(checked_name(*name))};
}

// The first row of an answer, if any.
inline std::optional<Row> first_row(std::vector<Row> rows) {
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// A name as one URL path segment: percent-encoded, and a name of dots only
// ("." or "..") written as %2E so that no server reads it as a step.
inline std::string path_segment(std::string_view name) {
  if (!name.empty() && name.find_first_not_of('.') == std::string_view::npos) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) out += "%2E";
    return out;
  }
  return util::percent_encode(name);
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// A row value as text: only a JSON string counts.
inline std::optional<std::string> text_of(const Row& row, const std::string& key) {
  auto it = row.find(key);
  if (it == row.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

// A row value as a signed 64-bit integer: only a JSON integer in range counts.
inline std::optional<std::int64_t> integer_of(const Row& row, const std::string& key) {
  auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (it->second.is_number_unsigned()) {
    auto u = it->second.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->second.is_number_integer()) return it->second.get<std::int64_t>();
  return std::nullopt;
}

// The JSON kind of a value as the column listings name it.
inline const char* json_kind_name(const nlohmann::json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// Sends one request. A failure before the status line arrives is QueryFailed
// "{prefix}: {client text}"; one while the body is read is Serialization
// "Failed to read response: {}".
inline DbResult<HttpResponse> send_request(const HttpClient& client, const HttpRequest& request,
                                           std::string_view prefix) {
  auto res = client.send(request);
  if (res) return std::move(res).value();
  if (res.error().after_status)
    return Err{DatabaseError::serialization("Failed to read response: " + res.error().message)};
  return Err{DatabaseError::query_failed(std::string(prefix) + ": " + res.error().message)};
}

// A JSON request body; text that is not valid UTF-8 is replaced, not refused.
inline std::string json_body(const nlohmann::json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Posts a statement and returns the answer's text. A status outside 2xx is
// QueryFailed "Query failed with status {code}: {text}".
inline DbResult<std::string> post_query(const HttpClient& client, HttpRequest request,
                                        const nlohmann::json& body) {
  request.method = "POST";
  request.body = json_body(body);
  auto res = TW_TRY(send_request(client, request, "Query request failed"));
  std::string text = http_body_text(res);
  if (!http_success(res.status))
    return Err{DatabaseError::query_failed("Query failed with status " + http_status_text(res.status) + ": " +
                                           text)};
  return text;
}

// An answer read through its record, a refusal as the reader's text.
template <class Reader>
Result<util::json_reader_value_t<Reader>> read_answer(std::string_view body, const Reader& reader) {
  auto r = util::read_json_text(body, reader);
  if (!r) return Err{r.error().text()};
  return std::move(r).value();
}

// A query answer that did not read is Serialization "Failed to parse query response: {}".
template <class T>
DbResult<T> parsed_query_answer(Result<T> parsed) {
  if (!parsed) return Err{DatabaseError::serialization("Failed to parse query response: " + parsed.error())};
  return std::move(parsed).value();
}

// A text setting shared by every connector created after it is set (a
// service's default address or domain).
class ProcessSetting {
 public:
  explicit ProcessSetting(std::string initial) : value_(std::move(initial)) {}
  void set(std::string v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  std::string get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

inline ConnectionTestResult failed_test(std::string message) {
  return {false, std::move(message), std::nullopt};
}

}  // namespace tarnwell::database::web
