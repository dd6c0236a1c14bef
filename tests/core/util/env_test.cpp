#include "util/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarnwell::util {
namespace {

TEST(EnvNumbers, UnsignedRule) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"10k", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // Arabic-Indic three: digits are ASCII only
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text), c.want) << '"' << c.text << '"';
}

TEST(EnvNumbers, SignedRule) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"-5", -5},
      {"+30", 30},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"--5", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"-", std::nullopt},
      {" 30", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_signed(c.text), c.want) << '"' << c.text << '"';
  EXPECT_EQ(parse_unsigned32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_unsigned32("4294967296"), std::nullopt);
  EXPECT_EQ(parse_unsigned32("+20"), 20u);
}

TEST(EnvFlags, OnlyOneAndTrueAreOn) {
  for (const char* on : {"1", "true", "TRUE", "True", "tRuE"}) EXPECT_TRUE(is_flag_on(on)) << on;
  for (const char* off : {"", "0", "yes", "on", " 1", "1 ", "true ", "01", "t"})
    EXPECT_FALSE(is_flag_on(off)) << off;
  for (const char* w : {"0", "false", "FALSE", "False"}) EXPECT_TRUE(is_flag_off(w)) << w;
  for (const char* w : {"", "no", "off", " 0", "00"}) EXPECT_FALSE(is_flag_off(w)) << w;
}

TEST(EnvReaders, NonUtf8CountsAsUnset) {
  MapEnv env{{"BAD", "ab\xFF"}, {"EMPTY", ""}, {"OK", "x"}};
  EXPECT_EQ(env_var("BAD", env), std::nullopt);
  EXPECT_EQ(env_var("MISSING", env), std::nullopt);
  EXPECT_EQ(env_var("EMPTY", env), "");
  EXPECT_EQ(env_non_empty("EMPTY", env), std::nullopt);
  EXPECT_EQ(env_non_empty("OK", env), "x");
  env.set("BAD", "1");
  EXPECT_TRUE(env_flag("BAD", env));
  env.set("BAD", "1\xFF");
  EXPECT_FALSE(env_flag("BAD", env));
}

TEST(EnvReaders, FloorGivesTheDefaultNotTheFloor) {
  // Capacity-style setting: floor 1024, default 10000.
  struct Case {
    std::optional<std::string> value;
    uint64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 10000}, {"1023", 10000}, {"1024", 1024}, {"+2048", 2048},
      {"-1", 10000},         {"10k", 10000},  {"", 10000},    {"\xFF", 10000},
  };
  for (const auto& c : cases) {
    MapEnv env;
    if (c.value) env.set("CAP", *c.value);
    EXPECT_EQ(env_unsigned_or("CAP", 10000, 1024, env), c.want) << c.value.value_or("<unset>");
  }
}

TEST(EnvReaders, SignedFloorAndZeroAccepted) {
  // Days-style setting: signed, negative gives the default, 0 is a value.
  MapEnv env;
  auto days = [&] { return env_signed_or("DAYS", 90, 0, env); };
  EXPECT_EQ(days(), 90);
  env.set("DAYS", "-5");
  EXPECT_EQ(days(), 90);
  env.set("DAYS", "0");
  EXPECT_EQ(days(), 0);
  env.set("DAYS", "-0");
  EXPECT_EQ(days(), 0);
  env.set("DAYS", "+30");
  EXPECT_EQ(days(), 30);
  env.set("DAYS", " 30");
  EXPECT_EQ(days(), 90);
  // No floor: any number is taken.
  env.set("DAYS", "-7");
  EXPECT_EQ(env_signed_or("DAYS", 1, std::numeric_limits<int64_t>::min(), env), -7);
  EXPECT_EQ(env_unsigned32("DAYS", env), std::nullopt);
}

TEST(EnvReaders, ThirtyTwoBitCountWithZeroRefused) {
  // Pool-size style: 32-bit, 0 or out of range gives the default.
  struct Case {
    const char* value;
    uint32_t want;
  };
  const Case cases[] = {{"0", 50},          {"abc", 50}, {" 20", 50},
                        {"4294967296", 50}, {"+20", 20}, {"4294967295", 4294967295u}};
  for (const auto& c : cases) {
    MapEnv env{{"POOL", c.value}};
    EXPECT_EQ(env_unsigned32_or("POOL", 50, 1, env), c.want) << c.value;
  }
  EXPECT_EQ(env_unsigned32_or("POOL", 50, 1, MapEnv{}), 50u);
}

TEST(EnvReaders, ProcessEnvironmentAndScopedOverride) {
  ::setenv("TARNWELL_UTIL_TEST_VAR", "+17", 1);
  EXPECT_EQ(env_unsigned("TARNWELL_UTIL_TEST_VAR"), 17u);
  {
    MapEnv fake{{"TARNWELL_UTIL_TEST_VAR", "5"}};
    ScopedEnvSource scope(fake);
    EXPECT_EQ(env_unsigned("TARNWELL_UTIL_TEST_VAR"), 5u);
  }
  EXPECT_EQ(env_unsigned("TARNWELL_UTIL_TEST_VAR"), 17u);
  ::unsetenv("TARNWELL_UTIL_TEST_VAR");
  EXPECT_EQ(env_var("TARNWELL_UTIL_TEST_VAR"), std::nullopt);
  EXPECT_EQ(ProcessEnv().raw("A=B"), std::nullopt);
}

}  // namespace
}  // namespace tarnwell::util
