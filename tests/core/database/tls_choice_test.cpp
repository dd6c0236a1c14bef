#include <gtest/gtest.h>

#include "database/pg_pool.hpp"

namespace tarnwell::database {
namespace {

TEST(PostgresTlsChoice, VerificationIsNeverDropped) {
  struct Case {
    bool use_ssl, verify;
    const char* mode;
    std::optional<std::string> ca;
    const char* want_mode;
    std::optional<std::string> want_root;
  };
  const std::string bundle = pg::kSystemCaBundle;
  const Case cases[] = {
      {false, true, "verify-full", std::string("/ca.pem"), "disable", std::nullopt},
      {true, true, "verify-full", std::string("/etc/ssl/root ca.pem"), "verify-full",
       std::string("/etc/ssl/root ca.pem")},
      {true, true, "verify-ca", std::nullopt, "verify-full", bundle},
      {true, true, "verify-ca", std::string(""), "verify-full", bundle},
      {true, false, "prefer", std::nullopt, "prefer", std::nullopt},
      {true, false, "Prefer", std::nullopt, "require", std::nullopt},
      {true, false, "require", std::string("/ca.pem"), "require", std::string("/ca.pem")},
  };
  for (const auto& c : cases) {
    ConnectionConfig cfg;
    cfg.use_ssl = c.use_ssl;
    cfg.verify_ssl = c.verify;
    cfg.ssl_mode_raw = c.mode;
    cfg.ssl_cert_path = c.ca;
    const auto got = pg::postgres_tls(cfg);
    EXPECT_EQ(got.sslmode, c.want_mode) << c.mode;
    EXPECT_EQ(got.root_cert, c.want_root) << c.mode;
  }
}

}  // namespace
}  // namespace tarnwell::database
