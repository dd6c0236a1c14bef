#pragma once
// One stage of the staged connection diagnosis.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tarnwell::connectivity {

enum class PhaseStatus { Pass, Fail, Warning };

const char* phase_status_name(PhaseStatus s);

struct ConnectivityPhase {
  std::string name;
  PhaseStatus status = PhaseStatus::Pass;
  std::string message;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> details;
};

ConnectivityPhase phase_passed(std::string name, std::string message, std::uint64_t duration_ms);
ConnectivityPhase phase_failed(std::string name, std::string message, std::uint64_t duration_ms);
ConnectivityPhase phase_warning(std::string name, std::string message, std::uint64_t duration_ms);

// Keys in declaration order: name, status, message, duration_ms, details.
nlohmann::ordered_json phase_to_json(const ConnectivityPhase& p);

}  // namespace tarnwell::connectivity
