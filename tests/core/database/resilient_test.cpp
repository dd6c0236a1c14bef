#include "database/resilient.hpp"

#include <gtest/gtest.h>

#include "connectivity/retry.hpp"
#include "fake_connector.hpp"

namespace tarnwell::database {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedConnector;

DatabaseError timeout_error() { return DatabaseError::connection_timeout(); }
DatabaseError refused_error() {
  return DatabaseError::connection_failed("Connection refused (os error 111)");
}

struct Harness {
  std::chrono::steady_clock::time_point now{std::chrono::steady_clock::time_point{} + 1000h};
  std::vector<std::chrono::milliseconds> sleeps;
  ScriptedConnector* fake = nullptr;
  std::unique_ptr<ResilientConnector> wrapper;

  Harness() {
    auto inner = std::make_unique<ScriptedConnector>();
    fake = inner.get();
    wrapper = std::make_unique<ResilientConnector>(
        std::move(inner), RetryPolicy{}, [this] { return now; },
        [this](std::chrono::milliseconds d) { sleeps.push_back(d); });
  }
  // One call that ends in a recorded failure (a connection error, permanent).
  void fail_once() {
    fake->script.push_back(DatabaseError::connection_failed("password authentication failed"));
    ASSERT_FALSE(wrapper->list_databases().ok());
  }
};

TEST(ResilientConnector, TransientThenSuccessRetriesOnceWithoutRecording) {
  Harness h;
  h.fake->script = {timeout_error(), std::nullopt};
  auto r = h.wrapper->list_databases();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(h.fake->calls, 2);
  ASSERT_EQ(h.sleeps.size(), 1u);
  EXPECT_LT(h.sleeps[0], 100ms);
  EXPECT_EQ(h.wrapper->breaker().consecutive_failures(), 0u);
}

TEST(ResilientConnector, FourTransientFailuresExhaustAndRecordOnce) {
  Harness h;
  h.fake->script = {timeout_error(), timeout_error(), timeout_error(), refused_error()};
  auto r = h.wrapper->get_row_count("db", "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), refused_error());  // the last attempt's error
  EXPECT_EQ(h.fake->calls, 4);
  ASSERT_EQ(h.sleeps.size(), 3u);
  EXPECT_LT(h.sleeps[0], 100ms);
  EXPECT_LT(h.sleeps[1], 200ms);
  EXPECT_LT(h.sleeps[2], 400ms);
  EXPECT_EQ(h.wrapper->breaker().consecutive_failures(), 1u);
}

TEST(ResilientConnector, PermanentErrorIsReturnedAfterOneAttempt) {
  Harness h;
  const auto syntax = DatabaseError::query_failed("syntax error at or near \"SELEC\"");
  h.fake->script = {syntax};
  auto r = h.wrapper->execute_query("SELEC 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), syntax);
  EXPECT_EQ(h.fake->calls, 1);
  EXPECT_TRUE(h.sleeps.empty());
}

TEST(ResilientConnector, ObjectLevelPermanentErrorsDoNotCountTowardTheBreaker) {
  Harness h;
  for (int i = 0; i < 10; ++i) {
    h.fake->script.push_back(
        DatabaseError::configuration("Invalid identifier 'a b': contains unsafe characters"));
    h.fake->script.push_back(DatabaseError::query_failed("permission denied for table secrets"));
    h.fake->script.push_back(DatabaseError::query_failed("relation \"ghost\" does not exist"));
    h.fake->script.push_back(DatabaseError::unsupported(kKeysetNotImplemented));
  }
  for (int i = 0; i < 40; ++i)
    EXPECT_FALSE(h.wrapper->fetch_rows("d", "t", std::nullopt, 1, std::nullopt).ok());
  EXPECT_EQ(h.wrapper->breaker().state(), CircuitState::Closed);
  EXPECT_EQ(h.wrapper->breaker().consecutive_failures(), 0u);
}

TEST(ResilientConnector, BreakerOpensAfterFiveAndRefusesWithoutCallingInner) {
  Harness h;
  for (int i = 0; i < 5; ++i) h.fail_once();
  EXPECT_EQ(h.wrapper->breaker().state(), CircuitState::Open);
  const int calls = h.fake->calls;
  h.now += 59s;
  auto r = h.wrapper->list_tables("db");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      database_error_display(r.error()),
      "Connection failed: Circuit breaker is open \u2014 too many recent failures. Wait for the reset window "
      "before retrying.");
  EXPECT_EQ(h.fake->calls, calls);
  EXPECT_EQ(h.wrapper->breaker().consecutive_failures(), 5u);
  EXPECT_TRUE(h.wrapper->is_connected());
}

TEST(ResilientConnector, HalfOpenAfterWindowClosesOnSuccessOrReopensOnFailure) {
  {
    Harness h;
    for (int i = 0; i < 5; ++i) h.fail_once();
    h.now += 60s;
    ASSERT_TRUE(h.wrapper->list_databases().ok());
    EXPECT_EQ(h.wrapper->breaker().state(), CircuitState::Closed);
    EXPECT_EQ(h.wrapper->breaker().consecutive_failures(), 0u);
  }
  {
    Harness h;
    for (int i = 0; i < 5; ++i) h.fail_once();
    h.now += 60s;
    h.fail_once();  // admitted half-open, fails: count 6, open again
    EXPECT_EQ(h.wrapper->breaker().consecutive_failures(), 6u);
    EXPECT_EQ(h.wrapper->breaker().state(), CircuitState::Open);
    h.now += 59s;
    EXPECT_FALSE(h.wrapper->list_databases().ok());
    EXPECT_EQ(h.fake->calls, 6);
  }
}

TEST(CircuitBreaker, SuccessWhileOpenResetsCountButStaysOpenThenHalfOpenSurvivesOneFailure) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  CircuitBreaker b(5, 60s, t0);
  for (int i = 0; i < 5; ++i) b.record_failure(t0);
  ASSERT_EQ(b.state(), CircuitState::Open);
  b.record_success();  // a call admitted before the breaker opened
  EXPECT_EQ(b.state(), CircuitState::Open);
  EXPECT_EQ(b.consecutive_failures(), 0u);
  EXPECT_FALSE(b.admit(t0 + 30s));
  EXPECT_TRUE(b.admit(t0 + 60s));
  EXPECT_EQ(b.state(), CircuitState::HalfOpen);
  b.record_failure(t0 + 61s);
  EXPECT_EQ(b.state(), CircuitState::HalfOpen);
  EXPECT_EQ(b.consecutive_failures(), 1u);
  // A clock reading before the last failure counts as no time elapsed.
  CircuitBreaker c(1, 60s, t0);
  c.record_failure(t0);
  EXPECT_FALSE(c.admit(t0 - 1h));
}

TEST(ResilientConnector, ConnectFailuresNeverOpenTheBreaker) {
  Harness h;
  h.fake->connect_error = DatabaseError::connection_failed("Connection refused");
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(h.wrapper->connect(ConnectionConfig{}).ok());
  EXPECT_EQ(h.fake->connect_calls, 10);
  EXPECT_EQ(h.wrapper->breaker().state(), CircuitState::Closed);
  EXPECT_TRUE(h.sleeps.empty());
}

TEST(ResilientConnector, DiscoverSchemaMakesOneGuardedCallPerStepAndNoPartialResult) {
  {
    Harness h;
    auto s = h.wrapper->discover_schema("empty");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->database, "empty");
    EXPECT_TRUE(s->tables.empty());
    EXPECT_TRUE(s->columns.empty());
    EXPECT_EQ(h.fake->calls, 1);
  }
  {
    Harness h;
    h.fake->tables = {{"a", "s", std::nullopt}, {"b", "s", std::nullopt}, {"c", "s", std::nullopt}};
    auto ok = h.wrapper->discover_schema("db");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(h.fake->calls, 4);
    EXPECT_EQ(ok->columns.at("b").at(0).name, "b_id");
    const auto missing = DatabaseError::query_failed("relation \"b\" does not exist");
    h.fake->script = {std::nullopt, std::nullopt, missing};
    auto bad = h.wrapper->discover_schema("db");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), missing);
  }
}

TEST(ResilientConnector, ProvidedKeysetBodiesAreGuardedAndPermanent) {
  Harness h;
  auto pk = h.wrapper->get_primary_key_columns("d", "t");
  ASSERT_TRUE(pk.ok());
  EXPECT_FALSE(pk->has_value());
  auto page = h.wrapper->stream_rows_keyset("d", "t", "id", std::nullopt, 10);
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(database_error_display(page.error()),
            "Unsupported database type: stream_rows_keyset not implemented for this connector");
  EXPECT_TRUE(h.sleeps.empty());
}

TEST(ErrorClassification, Table) {
  struct Case {
    const char* message;
    ErrorClassKind want;
  };
  const Case cases[] = {
      {"", ErrorClassKind::Permanent},
      {"TOO MANY CONNECTIONS for user", ErrorClassKind::Transient},
      {"authentication failed after timeout", ErrorClassKind::Permanent},
      {"certificate verify failed during handshake", ErrorClassKind::Permanent},
      {"SSL SYSCALL error: EOF detected", ErrorClassKind::Transient},
      {"TLS handshake interrupted", ErrorClassKind::Transient},
      {"broken pipe", ErrorClassKind::Permanent},
      {"stream reset by peer", ErrorClassKind::Permanent},
      {"Connection reset by peer", ErrorClassKind::Transient},
      {"password too short", ErrorClassKind::Permanent},
      {"password incorrect", ErrorClassKind::Permanent},
      {"table does not exist; timeout", ErrorClassKind::Transient},
      {"relation \"x\" does not exist; timeout", ErrorClassKind::Permanent},
      {"database does not exist; connection refused", ErrorClassKind::Permanent},
      {"upstream answered 1503", ErrorClassKind::Transient},
      {"Connection timeout", ErrorClassKind::Transient},
      {"Access denied for user 'x'@'y'; connection lost", ErrorClassKind::Permanent},
      {"pool timed out while waiting for an open connection", ErrorClassKind::Transient},
      {"unknown CA; connection refused", ErrorClassKind::Permanent},
      // The Kelvin sign lower-cases to "k" only under the full Unicode mapping.
      {"SSL BRO\u212AEN PIPE", ErrorClassKind::Transient},
      {"\u00C4UTHENTICATION timeout", ErrorClassKind::Transient},
      // Dropped and lost sessions, in the clients' and servers' own words.
      {"server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally\n\t"
       "before or while processing the request.",
       ErrorClassKind::Transient},
      {"Query failed: terminating connection due to administrator command", ErrorClassKind::Transient},
      {"no connection to the server", ErrorClassKind::Transient},
      {"could not receive data from server: Bad file descriptor", ErrorClassKind::Transient},
      {"could not send data to server: Broken pipe", ErrorClassKind::Transient},
      {"Lost connection to server during query", ErrorClassKind::Transient},
      {"Lost connection to server at 'handshake: reading initial communication packet', system error: 104",
       ErrorClassKind::Transient},
      {"MySQL server has gone away", ErrorClassKind::Transient},
      {"Server has gone away", ErrorClassKind::Transient},
      {"Can't connect to server on '127.0.0.1' (111)", ErrorClassKind::Transient},
      {"Connection was killed", ErrorClassKind::Transient},
      {"Access denied for user 'x'@'y'; server has gone away", ErrorClassKind::Permanent},
  };
  for (const auto& c : cases) {
    const auto got = classify_connector_error(c.message);
    EXPECT_EQ(got.kind, c.want) << c.message;
    EXPECT_EQ(got.message, c.message);
  }
}

TEST(RetryDelay, CapsAndZeroes) {
  using connectivity::retry_delay_cap_ms;
  using connectivity::retry_delay_ms;
  EXPECT_EQ(retry_delay_cap_ms(100, 5000, 0), 100u);
  EXPECT_EQ(retry_delay_cap_ms(100, 5000, 5), 3200u);
  EXPECT_EQ(retry_delay_cap_ms(100, 5000, 6), 5000u);
  EXPECT_EQ(retry_delay_cap_ms(100, 5000, 63), 5000u);
  EXPECT_EQ(retry_delay_cap_ms(100, 5000, UINT32_MAX), 5000u);
  EXPECT_EQ(retry_delay_cap_ms(UINT64_MAX, UINT64_MAX, 1), UINT64_MAX);
  for (int i = 0; i < 200; ++i) {
    EXPECT_LT(retry_delay_ms(100, 5000, 0), 100u);
    EXPECT_LT(retry_delay_ms(100, 5000, UINT32_MAX), 5000u);
  }
  EXPECT_EQ(retry_delay_ms(0, 5000, 3), 0u);
  EXPECT_EQ(retry_delay_ms(100, 0, 3), 0u);
}

}  // namespace
}  // namespace tarnwell::database
