// Record decoding: the reader's error texts and positions, presence rules,
// the array form, enumerations and secrets.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tarnwell::util {
namespace {

enum class Mode { disable, prefer, require };

struct Conn {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> database;
  std::string password;
  std::uint64_t timeout = 0;
  Mode mode = Mode::disable;
  std::vector<std::string> tags;
  std::map<std::string, std::string> options;
  bool flag = true;
};

const JsonEnum<Mode>& mode_enum() {
  static const JsonEnum<Mode> e{
      {{"disable", Mode::disable}, {"prefer", Mode::prefer}, {"require", Mode::require}}};
  return e;
}

const JsonRecord<Conn>& conn_record() {
  static const JsonRecord<Conn> r{"Conn",
                                  {
                                      json_field("host", &Conn::host),
                                      json_field("port", &Conn::port),
                                      json_optional("database", &Conn::database),
                                      json_field("password", &Conn::password).secret(),
                                      json_default("timeout", &Conn::timeout, std::uint64_t{10}),
                                      json_default("mode", &Conn::mode, Mode::prefer, mode_enum()),
                                      json_default("tags", &Conn::tags),
                                      json_default("options", &Conn::options),
                                      json_default("flag", &Conn::flag, true),
                                  }};
  return r;
}

TEST(JsonDecode, ReadsMinimalObjectWithDefaults) {
  auto r = read_json_text(R"({"host":"h","port":5432,"password":"p"})", conn_record());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->host, "h");
  EXPECT_EQ(r->port, 5432);
  EXPECT_FALSE(r->database.has_value());
  EXPECT_EQ(r->timeout, 10u);
  EXPECT_EQ(r->mode, Mode::prefer);
  EXPECT_TRUE(r->flag);
}

}  // namespace
}  // namespace tarnwell::util
