#include "database/resilient.hpp"

#include <array>
#include <thread>

#include "connectivity/retry.hpp"
#include "database/text.hpp"

namespace tarnwell::database {

namespace {

bool has(const std::string& s, std::string_view phrase) { return s.find(phrase) != std::string::npos; }

template <std::size_t N>
bool has_any(const std::string& s, const std::array<std::string_view, N>& phrases) {
  for (auto p : phrases)
    if (has(s, p)) return true;
  return false;
}

constexpr std::array<std::string_view, 10> kCertificatePhrases = {"certificate verify failed",
                                                                  "certificate has expired",
                                                                  "self-signed certificate",
                                                                  "self signed certificate",
                                                                  "unknown ca",
                                                                  "unable to get local issuer certificate",
                                                                  "certificate is not trusted",
                                                                  "hostname mismatch",
                                                                  "cert untrusted",
                                                                  "bad certificate"};
constexpr std::array<std::string_view, 4> kTlsBreakPhrases = {"handshake", "eof", "reset", "broken pipe"};
constexpr std::array<std::string_view, 10> kTransientPhrases = {"timeout",
                                                                "timed out",
                                                                "connection reset",
                                                                "connection refused",
                                                                "connection lost",
                                                                "pool exhausted",
                                                                "too many connections",
                                                                "502",
                                                                "503",
                                                                "504"};

// The clients' own words for a session that dropped or was lost (a killed
// backend, a restarted server, a broken socket): a new connection may work.
constexpr std::array<std::string_view, 9> kDroppedConnectionPhrases = {
    "server closed the connection unexpectedly",
    "terminating connection due to administrator command",
    "no connection to the server",
    "could not receive data from server",
    "could not send data to server",
    "lost connection",
    "server has gone away",
    "can't connect to",
    "connection was killed"};

// A failure that says the source itself is unhealthy or unreachable, as
// opposed to one about a single object (a refused name, a missing table).
bool is_connection_level(const DatabaseError& e) {
  switch (e.kind) {
    case DatabaseErrorKind::ConnectionFailed:
    case DatabaseErrorKind::ConnectionTimeout:
    case DatabaseErrorKind::AuthenticationFailed:
    case DatabaseErrorKind::AuthMethodNotImplemented:
      return true;
    default:
      return false;
  }
}

}  // namespace

ErrorClass classify_connector_error(std::string_view message) {
  const std::string m = text::unicode_lower(message);
  const bool permanent = has(m, "access denied") || has(m, "authentication") || has(m, "permission denied") ||
                         has(m, "insufficient privilege") || (has(m, "password") && has(m, "incorrect")) ||
                         has(m, "database does not exist") ||
                         (has(m, "relation") && has(m, "does not exist")) || has_any(m, kCertificatePhrases);
  if (!permanent) {
    const bool tls_break = (has(m, "ssl") || has(m, "tls")) && has_any(m, kTlsBreakPhrases);
    if (tls_break || has_any(m, kTransientPhrases) || has_any(m, kDroppedConnectionPhrases))
      return {ErrorClassKind::Transient, std::string(message)};
  }
  return {ErrorClassKind::Permanent, std::string(message)};
}

CircuitBreaker::CircuitBreaker(std::uint32_t failure_threshold, std::chrono::milliseconds reset_timeout,
                               std::chrono::steady_clock::time_point created)
    : reset_timeout_(reset_timeout), last_failure_(created), failure_threshold_(failure_threshold) {}

bool CircuitBreaker::admit(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (state_ != CircuitState::Open) return true;
  const auto elapsed =
      now > last_failure_ ? now - last_failure_ : std::chrono::steady_clock::duration::zero();
  if (elapsed < reset_timeout_) return false;
  state_ = CircuitState::HalfOpen;
  return true;
}

void CircuitBreaker::record_success() {
  std::lock_guard lock(mu_);
  if (state_ == CircuitState::HalfOpen) state_ = CircuitState::Closed;
  consecutive_failures_ = 0;
}

void CircuitBreaker::record_failure(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (consecutive_failures_ < UINT32_MAX) ++consecutive_failures_;
  last_failure_ = now;
  if (consecutive_failures_ >= failure_threshold_) state_ = CircuitState::Open;
}

CircuitState CircuitBreaker::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::uint32_t CircuitBreaker::consecutive_failures() const {
  std::lock_guard lock(mu_);
  return consecutive_failures_;
}

ResilientConnector::ResilientConnector(std::unique_ptr<DatabaseConnector> inner)
    : ResilientConnector(
          std::move(inner), RetryPolicy{}, [] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

ResilientConnector::ResilientConnector(std::unique_ptr<DatabaseConnector> inner, RetryPolicy policy,
                                       MonoClock clock, Sleeper sleeper)
    : inner_(std::move(inner)),
      retry_(policy),
      clock_(std::move(clock)),
      sleeper_(std::move(sleeper)),
      breaker_(5, std::chrono::seconds(60), clock_()) {}

template <class F>
auto ResilientConnector::guarded(F&& call) -> decltype(call()) {
  if (!breaker_.admit(clock_())) return Err{DatabaseError::connection_failed(kCircuitOpenMessage)};
  std::optional<DatabaseError> last;
  for (std::uint32_t attempt = 0; attempt <= retry_.max_retries; ++attempt) {
    auto result = call();
    if (result) {
      breaker_.record_success();
      return result;
    }
    DatabaseError err = std::move(result).error();
    if (classify_connector_error(database_error_display(err)).kind == ErrorClassKind::Permanent) {
      if (is_connection_level(err)) breaker_.record_failure(clock_());
      return Err{std::move(err)};
    }
    last = std::move(err);
    if (attempt < retry_.max_retries) {
      sleeper_(std::chrono::milliseconds(
          connectivity::retry_delay_ms(retry_.base_delay_ms, retry_.max_delay_ms, attempt)));
    }
  }
  breaker_.record_failure(clock_());
  return Err{std::move(*last)};
}

DbStatus ResilientConnector::connect(ConnectionConfig config) { return inner_->connect(std::move(config)); }

DbResult<ConnectionTestResult> ResilientConnector::test_connection() {
  return guarded([&] { return inner_->test_connection(); });
}

DbStatus ResilientConnector::disconnect() { return inner_->disconnect(); }

bool ResilientConnector::is_connected() const { return inner_->is_connected(); }

DbResult<std::vector<std::string>> ResilientConnector::list_databases() {
  return guarded([&] { return inner_->list_databases(); });
}

DbResult<std::vector<TableInfo>> ResilientConnector::list_tables(const std::string& database) {
  return guarded([&] { return inner_->list_tables(database); });
}

DbResult<std::vector<ColumnInfo>> ResilientConnector::get_columns(const std::string& database,
                                                                  const std::string& table,
                                                                  const SchemaArg& schema) {
  return guarded([&] { return inner_->get_columns(database, table, schema); });
}

DbResult<DatabaseSchema> ResilientConnector::discover_schema(const std::string& database) {
  // The provided walk calls this wrapper's guarded list_tables and get_columns.
  return DatabaseConnector::discover_schema(database);
}

DbResult<std::optional<Row>> ResilientConnector::sample_latest_row(
    const std::string& database, const std::string& table, const std::optional<std::string>& order_column,
    const SchemaArg& schema) {
  return guarded([&] { return inner_->sample_latest_row(database, table, order_column, schema); });
}

DbResult<std::vector<Row>> ResilientConnector::fetch_rows(
    const std::string& database, const std::string& table,
    const std::optional<std::vector<std::string>>& columns, std::optional<std::uint64_t> limit,
    std::optional<std::uint64_t> offset, const SchemaArg& schema) {
  return guarded([&] { return inner_->fetch_rows(database, table, columns, limit, offset, schema); });
}

DbResult<std::optional<std::string>> ResilientConnector::get_primary_key_columns(const std::string& database,
                                                                                 const std::string& table,
                                                                                 const SchemaArg& schema) {
  return guarded([&] { return inner_->get_primary_key_columns(database, table, schema); });
}

DbResult<std::vector<Row>> ResilientConnector::stream_rows_keyset(
    const std::string& database, const std::string& table, const std::string& key_column,
    const std::optional<nlohmann::json>& after, std::uint64_t limit, const SchemaArg& schema) {
  return guarded(
      [&] { return inner_->stream_rows_keyset(database, table, key_column, after, limit, schema); });
}

DbResult<std::int64_t> ResilientConnector::get_row_count(const std::string& database,
                                                         const std::string& table, const SchemaArg& schema) {
  return guarded([&] { return inner_->get_row_count(database, table, schema); });
}

DbResult<std::vector<Row>> ResilientConnector::execute_query(const std::string& sql) {
  return guarded([&] { return inner_->execute_query(sql); });
}

}  // namespace tarnwell::database
