#include "connectivity/phase.hpp"

namespace tarnwell::connectivity {

const char* phase_status_name(PhaseStatus s) {
  switch (s) {
    case PhaseStatus::Pass:
      return "Pass";
    case PhaseStatus::Fail:
      return "Fail";
    case PhaseStatus::Warning:
      return "Warning";
  }
  return "Fail";
}

namespace {
ConnectivityPhase make(PhaseStatus s, std::string name, std::string message, std::uint64_t ms) {
  return ConnectivityPhase{std::move(name), s, std::move(message), ms, std::nullopt};
}
}  // namespace

ConnectivityPhase phase_passed(std::string n, std::string m, std::uint64_t ms) {
  return make(PhaseStatus::Pass, std::move(n), std::move(m), ms);
}
ConnectivityPhase phase_failed(std::string n, std::string m, std::uint64_t ms) {
  return make(PhaseStatus::Fail, std::move(n), std::move(m), ms);
}
ConnectivityPhase phase_warning(std::string n, std::string m, std::uint64_t ms) {
  return make(PhaseStatus::Warning, std::move(n), std::move(m), ms);
}

nlohmann::ordered_json phase_to_json(const ConnectivityPhase& p) {
  nlohmann::ordered_json j;
  j["name"] = p.name;
  j["status"] = phase_status_name(p.status);
  j["message"] = p.message;
  j["duration_ms"] = p.duration_ms;
  j["details"] = p.details ? nlohmann::ordered_json(*p.details) : nlohmann::ordered_json();
  return j;
}

}  // namespace tarnwell::connectivity
