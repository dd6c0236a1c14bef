#include "database/identifier.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarnwell::database {
namespace {

const char* kUnsafe = "contains unsafe characters (only letters, digits, underscores, and hyphens allowed)";

TEST(ValidateIdentifier, AcceptsAndRefusesInRuleOrder) {
  for (const char* ok : {"_", "a", "customer_data", "my-table", "\u00DCn\u00EFc\u00F6d\u00E9_1", "table2",
                         "\u8868\u0661\u00B2"}) {
    auto r = validate_identifier(ok);
    ASSERT_TRUE(r.ok()) << ok;
    EXPECT_EQ(*r, ok);
  }
  struct Case {
    std::string name;
    std::string message;
  };
  const std::string len = "Invalid identifier: empty or exceeds 128 characters";
  const Case cases[] = {
      {"", len},
      {std::string(129, 'a'), len},
      {"1" + std::string(199, 'a'), len},
      {"2fast", "Invalid identifier '2fast': must start with a letter or underscore"},
      {"-x", "Invalid identifier '-x': must start with a letter or underscore"},
      {"--x", "Invalid identifier '--x': must start with a letter or underscore"},
      {"a--b", "Invalid identifier 'a--b': contains SQL comment sequence '--'"},
      {"a---", "Invalid identifier 'a---': contains SQL comment sequence '--'"},
      {"a-", "Invalid identifier 'a-': cannot end with a hyphen"},
      {"a b", std::string("Invalid identifier 'a b': ") + kUnsafe},
      {"a.b", std::string("Invalid identifier 'a.b': ") + kUnsafe},
      {"a$b", std::string("Invalid identifier 'a$b': ") + kUnsafe},
      {"a;b", std::string("Invalid identifier 'a;b': ") + kUnsafe},
      {"a`b", std::string("Invalid identifier 'a`b': ") + kUnsafe},
      {"a\"b", std::string("Invalid identifier 'a\"b': ") + kUnsafe},
      {"a]b", std::string("Invalid identifier 'a]b': ") + kUnsafe},
      {"a\xff", std::string("Invalid identifier 'a\xEF\xBF\xBD': ") + kUnsafe},
  };
  for (const auto& c : cases) {
    auto r = validate_identifier(c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_TRUE(validate_identifier(std::string(128, 'a')).ok());
  // 128 characters of two bytes each still pass: the limit counts characters.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\u00E9";
  EXPECT_TRUE(validate_identifier(wide).ok());
}

TEST(BuildColumnList, QuotesJoinsAndStopsAtFirstRefusal) {
  EXPECT_EQ(*build_column_list({"id", "email"}), "\"id\", \"email\"");
  EXPECT_EQ(*build_column_list({}), "");
  auto bad = build_column_list({"id", "bad name", "x y"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), std::string("Invalid identifier 'bad name': ") + kUnsafe);
}

class EnvGuard {
 public:
  ~EnvGuard() {
    unsetenv("TARNWELL_DB_POOL_MAX");
    unsetenv("TARNWELL_DB_POOL_MIN");
  }
  static void set(const char* k, const char* v) {
    if (v)
      setenv(k, v, 1);
    else
      unsetenv(k);
  }
};

TEST(PoolSizeLimits, DefaultsFloorsAndClamp) {
  EnvGuard g;
  struct Case {
    const char* max;
    const char* min;
    std::uint32_t want_max, want_min;
  };
  const Case cases[] = {
      {nullptr, nullptr, 50, 5}, {"0", nullptr, 50, 5},          {"abc", nullptr, 50, 5},
      {" 20", nullptr, 50, 5},   {"4294967296", nullptr, 50, 5}, {"+20", nullptr, 20, 5},
      {nullptr, "0", 50, 0},     {nullptr, "100", 50, 50},       {"3", nullptr, 3, 3},
  };
  for (const auto& c : cases) {
    EnvGuard::set("TARNWELL_DB_POOL_MAX", c.max);
    EnvGuard::set("TARNWELL_DB_POOL_MIN", c.min);
    const auto l = pool_size_limits();
    EXPECT_EQ(l.max, c.want_max) << (c.max ? c.max : "unset");
    EXPECT_EQ(l.min, c.want_min) << (c.min ? c.min : "unset");
  }
}

TEST(CollectConnectionOptions, TrimsDropsOrdersAndRefusesEndpointOptions) {
  ConnectionConfig c;
  c.connection_options = {{" charset ", " utf8mb4 "}, {"b", "2"}, {"a", "1"}, {"", "x"}, {"empty", "  "}};
  auto r = collect_connection_options(c, {"host", "sslmode"});
  ASSERT_TRUE(r.ok());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"charset", "utf8mb4"}, {"a", "1"}, {"b", "2"}};
  EXPECT_EQ(*r, want);
  c.connection_options = {{"application_name", "scanner"}, {"SSLMode", "disable"}};
  auto refused = collect_connection_options(c, {"host", "sslmode"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(database_error_display(refused.error()),
            "Configuration error: invalid connection option: SSLMode");
}

TEST(ScrubSecret, ReplacesEveryOccurrence) {
  EXPECT_EQ(scrub_secret("bad s3cret! and s3cret!", "s3cret!"), "bad [redacted] and [redacted]");
  EXPECT_EQ(scrub_secret("nothing here", ""), "nothing here");
}

}  // namespace
}  // namespace tarnwell::database
