#include "handlers/system.hpp"

#include <gtest/gtest.h>

#include "scanner/fingerprint.hpp"

#include "server_test_support.hpp"

namespace tarnwell::server::handlers {
namespace {
using nlohmann::json;
using testing::ScopedEnv;

TEST(EdmFingerprint, NormalisesBlanksAndAsciiCase) {
  auto state = testing::make_state();
  auto fp = [&](json args) { return edm_fingerprint_value(*state, args); };
  auto a = fp({{"salt", "s"}, {"value", "  John   SMITH "}});
  auto b = fp({{"salt", "s"}, {"value", "john\t\u00a0smith"}});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->get<std::string>().size(), 64u);
  EXPECT_NE(*fp({{"salt", "t"}, {"value", "john smith"}}), *a);
  // Only ASCII letters fold.
  EXPECT_NE(*fp({{"salt", "s"}, {"value", "ÄB"}}), *fp({{"salt", "s"}, {"value", "äb"}}));
  // SHA-256 of ":" for an empty salt and value.
  EXPECT_EQ(*fp({{"salt", ""}, {"value", ""}}),
            json("e7ac0786668e0ff0f02b62bd04f45ff636fd82db63b1104601c975dc005f3a67"));
  EXPECT_EQ(fp(nullptr).error(), "salt required");
  EXPECT_EQ(fp({{"value", "x"}}).error(), "salt required");
  EXPECT_EQ(fp({{"salt", 1}, {"value", "x"}}).error(), "salt required");
  EXPECT_EQ(fp({{"salt", "x"}}).error(), "value required");
}

TEST(EdmFingerprint, KnownDigest) {
  // SHA-256 of "salt:john smith".
  EXPECT_EQ(scanner::edm_fingerprint("salt", " John  Smith "), scanner::edm_fingerprint("salt", "john smith"));
  EXPECT_EQ(scanner::edm_fingerprint("salt", "john smith"),
            "6aa7f357d3b22f1f1da031327d03ab6f345bed19a01d76cde6adf8c8a35d1639");
}

TEST(SystemCommands, EnvironmentFlags) {
  auto state = testing::make_state();
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true},   {"true", true}, {"TRUE", true},       {"yes", false},
      {"on", false}, {" 1", false},  {std::nullopt, false}};
  for (const auto& [v, want] : cases) {
    ScopedEnv a("TARNWELL_OFFLINE_MODE", v), b("TARNWELL_TLS_USE_OS_ROOTS", v);
    EXPECT_EQ(*get_offline_mode(*state, nullptr), (json{{"enabled", want}, {"source", "env"}}));
    EXPECT_EQ(*get_os_trust_store_status(*state, nullptr), (json{{"enabled", want}, {"source", "env"}}));
  }
  ScopedEnv off("TARNWELL_OFFLINE_MODE", std::nullopt);
  EXPECT_TRUE(set_offline_mode(*state, json{{"enabled", true}})
                  .error()
                  .starts_with("Offline mode toggling is not supported"));
  EXPECT_EQ(get_offline_mode(*state, nullptr)->at("enabled"), false);
  EXPECT_TRUE(set_os_trust_store_enabled(*state, nullptr).error().starts_with("OS trust store toggling"));
}

TEST(SystemCommands, StorageAndCatalogues) {
  auto state = testing::make_state();
  EXPECT_EQ(*get_storage_path(*state, nullptr), json("/data/tarnwell.db"));
  EXPECT_EQ(*init_storage(*state, json{{"x", 1}}), (json{{"path", "/data/tarnwell.db"}}));
  auto certs = *list_connector_certifications(*state, nullptr);
  ASSERT_EQ(certs.size(), 16u);
  EXPECT_EQ(certs[0]["db_type"], "postgresql");
  EXPECT_EQ(certs[15]["db_type"], "azureblob");
  for (auto& c : certs) EXPECT_TRUE(c["max_version"].is_null());
  auto packs = *list_policy_packs(*state, nullptr);
  ASSERT_EQ(packs.size(), 13u);
  for (auto& p : packs) EXPECT_EQ(p["status"], "partial");
  EXPECT_EQ(packs[3]["id"], "gdpr_eu");
  EXPECT_EQ(packs[4]["id"], "uk_gdpr");
  EXPECT_EQ(packs[3]["detectors"], packs[4]["detectors"]);
  EXPECT_EQ(list_supported_file_formats(*state, nullptr)->size(), 9u);
  EXPECT_EQ(*get_support_email(*state, nullptr), json(kSupportEmail));
}

TEST(SystemSnapshot, ParsersAndFallbacks) {
  auto m = parse_meminfo(
      "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 200 kB\nSReclaimable: 10 kB\nShmem: 60 "
      "kB\n");
  EXPECT_EQ(m.total, 1000u * 1024);
  EXPECT_EQ(m.available, 300u * 1024);
  EXPECT_EQ(parse_meminfo("MemTotal: 10 kB\nMemAvailable: 4 kB\n").available, 4u * 1024);
  EXPECT_EQ(parse_meminfo("MemTotal: 10 kB\nMemFree: 1 kB\nShmem: 9 kB\n").available, 0u);

  EXPECT_EQ(os_version_from(std::nullopt, std::nullopt), "Linux  ");
  EXPECT_EQ(os_version_from("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", std::nullopt),
            "Linux 12 Debian GNU/Linux");
  EXPECT_EQ(os_version_from("PRETTY_NAME=x\n", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n"),
            "Linux 22.04 Ubuntu");

  auto a = parse_proc_stat("cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3\n");
  auto b = parse_proc_stat("cpu  150 0 150 900 0 0 0 0 0 0\n");
  ASSERT_TRUE(a && b);
  EXPECT_DOUBLE_EQ(cpu_percent(*a, *b), 50.0);
  EXPECT_DOUBLE_EQ(cpu_percent(*a, *a), 0.0);
  EXPECT_FALSE(parse_proc_stat("intr 1 2").has_value());

  auto state = testing::make_state();
  auto snap = *get_system_metrics(*state, nullptr);
  for (const char* k : {"cpu_usage", "host_name", "memory_usage_percent", "os_version", "total_memory",
                        "uptime", "used_memory"})
    EXPECT_TRUE(snap.contains(k)) << k;
  EXPECT_TRUE(snap["os_version"].get<std::string>().starts_with("Linux "));
}

}  // namespace
}  // namespace tarnwell::server::handlers
