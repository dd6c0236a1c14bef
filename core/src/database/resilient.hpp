#pragma once
// The wrapper every connector runs in: retries with jittered exponential
// backoff for transient failures, and a circuit breaker that refuses calls for
// a while after repeated connection-level failures. connect, disconnect and
// is_connected pass straight through.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "database/connector.hpp"

namespace tarnwell::database {

enum class ErrorClassKind { Transient, Permanent };

struct ErrorClass {
  ErrorClassKind kind;
  // The classified message, unchanged.
  std::string message;
};

// Sorts a message by the phrases of its full Unicode lower-case form;
// permanent phrases win, and a message matching nothing is permanent.
ErrorClass classify_connector_error(std::string_view message);

struct RetryPolicy {
  std::uint64_t base_delay_ms = 100;
  std::uint64_t max_delay_ms = 5000;
  std::uint32_t max_retries = 3;
};

enum class CircuitState { Closed, Open, HalfOpen };

inline constexpr const char* kCircuitOpenMessage =
    "Circuit breaker is open \u2014 too many recent failures. Wait for the reset window before retrying.";

using MonoClock = std::function<std::chrono::steady_clock::time_point()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Thread-safe; its lock is never held across a connector call or a sleep.
class CircuitBreaker {
 public:
  CircuitBreaker(std::uint32_t failure_threshold, std::chrono::milliseconds reset_timeout,
                 std::chrono::steady_clock::time_point created);

  // False when the call is refused. An open breaker whose window has passed
  // turns half-open and admits.
  bool admit(std::chrono::steady_clock::time_point now);
  void record_success();
  void record_failure(std::chrono::steady_clock::time_point now);

  CircuitState state() const;
  std::uint32_t consecutive_failures() const;

 private:
  mutable std::mutex mu_;
  std::chrono::milliseconds reset_timeout_;
  std::chrono::steady_clock::time_point last_failure_;
  std::uint32_t failure_threshold_;
  std::uint32_t consecutive_failures_ = 0;
  CircuitState state_ = CircuitState::Closed;
};

class ResilientConnector final : public DatabaseConnector {
 public:
  // Real monotonic clock and thread sleep.
  explicit ResilientConnector(std::unique_ptr<DatabaseConnector> inner);
  ResilientConnector(std::unique_ptr<DatabaseConnector> inner, RetryPolicy policy, MonoClock clock,
                     Sleeper sleeper);

  DbStatus connect(ConnectionConfig config) override;
  DbResult<ConnectionTestResult> test_connection() override;
  DbStatus disconnect() override;
  bool is_connected() const override;
  DbResult<std::vector<std::string>> list_databases() override;
  DbResult<std::vector<TableInfo>> list_tables(const std::string& database) override;
  DbResult<std::vector<ColumnInfo>> get_columns(const std::string& database, const std::string& table,
                                                const SchemaArg& schema = std::nullopt) override;
  DbResult<DatabaseSchema> discover_schema(const std::string& database) override;
  DbResult<std::optional<Row>> sample_latest_row(const std::string& database, const std::string& table,
                                                 const std::optional<std::string>& order_column,
                                                 const SchemaArg& schema = std::nullopt) override;
  DbResult<std::vector<Row>> fetch_rows(const std::string& database, const std::string& table,
                                        const std::optional<std::vector<std::string>>& columns,
                                        std::optional<std::uint64_t> limit,
                                        std::optional<std::uint64_t> offset,
                                        const SchemaArg& schema = std::nullopt) override;
  DbResult<std::optional<std::string>> get_primary_key_columns(
      const std::string& database, const std::string& table, const SchemaArg& schema = std::nullopt) override;
  DbResult<std::vector<Row>> stream_rows_keyset(const std::string& database, const std::string& table,
                                                const std::string& key_column,
                                                const std::optional<nlohmann::json>& after,
                                                std::uint64_t limit,
                                                const SchemaArg& schema = std::nullopt) override;
  DbResult<std::int64_t> get_row_count(const std::string& database, const std::string& table,
                                       const SchemaArg& schema = std::nullopt) override;
  DbResult<std::vector<Row>> execute_query(const std::string& sql) override;

  const CircuitBreaker& breaker() const { return breaker_; }
  DatabaseConnector& inner() { return *inner_; }

 private:
  template <class F>
  auto guarded(F&& call) -> decltype(call());

  std::unique_ptr<DatabaseConnector> inner_;
  RetryPolicy retry_;
  MonoClock clock_;
  Sleeper sleeper_;
  CircuitBreaker breaker_;
};

}  // namespace tarnwell::database
