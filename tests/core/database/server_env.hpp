#pragma once
// Finds the test servers that scripts/test starts. Without them a test fails
// in CI and is skipped, loudly, only on a developer machine where the
// variables are not set at all.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tarnwell::database::testing {

struct ServerEnv {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
};

inline std::optional<ServerEnv> server_env(const char* prefix) {
  auto get = [&](const char* k) -> std::optional<std::string> {
    const std::string name = std::string(prefix) + k;
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  auto host = get("HOST"), port = get("PORT"), user = get("USER"), password = get("PASSWORD");
  if (!host || !port || !user || !password) return std::nullopt;
  return ServerEnv{*host, static_cast<std::uint16_t>(std::stoi(*port)), *user, *password};
}

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

#define TW_REQUIRE_SERVER(env, prefix)                                                              \
  do {                                                                                              \
    if (!(env)) {                                                                                   \
      if (::tarnwell::database::testing::in_ci()) FAIL() << prefix "* variables are not set in CI"; \
      GTEST_SKIP() << "\n*** " prefix                                                               \
                      "* variables unset: this server test did NOT run. Start the servers "         \
                      "with `source scripts/test-servers; start_postgres; start_mariadb`. ***\n";   \
    }                                                                                               \
  } while (0)

}  // namespace tarnwell::database::testing
