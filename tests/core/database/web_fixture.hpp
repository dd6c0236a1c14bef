#pragma once
// What the tests of the web-API connectors share: a connector wrapped as
// create_connector wraps it but with a sleeper that never waits, and the
// check that a secret appears nowhere.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/resilient.hpp"
#include "observability/log.hpp"

namespace tarnwell::database::testing {

inline std::unique_ptr<DatabaseConnector> no_wait(std::unique_ptr<DatabaseConnector> inner) {
  return std::make_unique<ResilientConnector>(
      std::move(inner), RetryPolicy{}, [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::milliseconds) {});
}

template <class T>
std::string error_text(const T& result) {
  return result ? std::string("(no error)") : database_error_display(result.error());
}

// Fails the test when `secret` occurs in `text`.
inline void expect_hidden(const std::string& text, const std::string& secret) {
  EXPECT_EQ(text.find(secret), std::string::npos) << "secret shown in: " << text;
}

inline void expect_hidden(const observability::LogCapture& logs, const std::string& secret) {
  for (const auto& l : logs.lines()) expect_hidden(l, secret);
}

}  // namespace tarnwell::database::testing
