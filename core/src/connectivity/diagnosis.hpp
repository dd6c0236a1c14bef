#pragma once
// The staged connection diagnosis: how far a connection configuration gets
// (network, login, catalogue, queries), as a report for the operator. Failures
// inside a stage are part of the report, not errors.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connectivity/phase.hpp"
#include "util/result.hpp"

namespace tarnwell::connectivity {

struct ConnectivityReport {
  std::string status;  // "Success", "Warning" or "Failed"
  std::vector<ConnectivityPhase> phases;
  std::uint64_t total_duration_ms = 0;
  std::vector<std::string> recommendations;
};

// Keys in declaration order: status, phases, total_duration_ms, recommendations.
nlohmann::ordered_json report_to_json(const ConnectivityReport& r);

enum class ProbeOutcome { Connected, Failed, TimedOut };
struct ProbeResult {
  ProbeOutcome outcome;
  std::string error;  // the operating system's or resolver's text when Failed
};

struct DiagnosisHooks {
  // Resolves host and opens a TCP connection to its addresses in turn, all
  // within the limit; the connection is closed at once.
  std::function<ProbeResult(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit)>
      tcp_probe;
  std::function<std::chrono::steady_clock::time_point()> now;
};

DiagnosisHooks default_hooks();
ProbeResult tcp_probe(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

// `args` is the command's argument value: its member "config" when it has
// one, else the whole value, read as connection settings. Errors:
// "invalid connection config: {}" and "create connector failed: {}".
Result<nlohmann::json> run_connection_test(const nlohmann::json& args);
Result<ConnectivityReport> run_connection_test_with(const nlohmann::json& args, const DiagnosisHooks& hooks);

}  // namespace tarnwell::connectivity
