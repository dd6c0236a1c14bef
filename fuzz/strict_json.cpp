// Feeds arbitrary bytes to the strict JSON parser and to the decoder of a
// sample record; neither may crash, and whatever parses must write back to
// text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace {

using namespace tarnwell::util;

enum class Mode { off, on, auto_ };

struct Item {
  std::string name;
  std::optional<std::uint8_t> weight;
};

struct Sample {
  std::uint32_t version = 1;
  std::string id;
  std::uint16_t port = 0;
  std::optional<std::string> secret;
  std::int64_t offset = 0;
  double ratio = 0;
  Mode mode = Mode::off;
  std::vector<Item> items;
  std::map<std::string, std::string> options;
  nlohmann::json extra;
  bool flag = false;
  std::string provider;
};

struct Provider {
  std::string model, key;
};

// An internally tagged union whose variants are records of their own.
JsonResult<std::string> read_provider(const JsonValue& v, JsonDecodeContext& ctx) {
  static const std::vector<std::string_view> tags{"local", "remote", "off"};
  static const JsonRecord<Provider> local =
      JsonRecord<Provider>{"Local", {json_field("model", &Provider::model)}}.described_as(
          "struct variant P::Local");
  static const JsonRecord<Provider> remote = JsonRecord<Provider>{
      "Remote", {json_field("model", &Provider::model), json_field("key", &Provider::key).secret()}};
  return read_json_tagged(
      v, ctx, "type", "internally tagged enum P", tags,
      [](std::size_t i, const JsonValue& object, JsonDecodeContext& inner) -> JsonResult<std::string> {
        if (i == 2) return std::string("off");
        auto r = (i == 0 ? local : remote)(object, inner);
        if (!r) return tarnwell::Err{std::move(r).error()};
        return r->model;
      });
}

const JsonRecord<Sample>& sample_record() {
  static const JsonEnum<Mode> mode{{{"off", Mode::off}, {"on", Mode::on}, {"auto", Mode::auto_}}};
  static const JsonRecord<Item> item{
      "Item", {json_field("name", &Item::name), json_optional("weight", &Item::weight)}};
  static const JsonRecord<Sample> record{
      "Sample",
      {
          json_default("version", &Sample::version, std::uint32_t{1}),
          json_field("id", &Sample::id),
          json_field("port", &Sample::port),
          json_optional("secret", &Sample::secret).secret(),
          json_default("offset", &Sample::offset),
          json_default("ratio", &Sample::ratio),
          json_default("mode", &Sample::mode, Mode::off, mode),
          json_default(
              "items", &Sample::items, std::vector<Item>{},
              [](const JsonValue& v, JsonDecodeContext& ctx) { return read_json_array(v, ctx, item); }),
          json_default("options", &Sample::options).alias("opts"),
          json_default("extra", &Sample::extra),
          json_default("flag", &Sample::flag),
          json_default("provider", &Sample::provider, std::string(), read_provider),
      }};
  return record;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = parse_json(text);
  if (parsed.ok()) {
    // Writing and reading again gives the same text (numbers keep their
    // kind, strings their bytes, objects their members in order).
    std::string compact = json_compact(*parsed);
    auto again = parse_json(compact);
    check(again.ok());
    check(json_compact(*again) == compact);
    auto pretty = parse_json(json_pretty(*parsed));
    check(pretty.ok() && json_compact(*pretty) == compact);
    auto converted = to_nlohmann(*parsed);
    std::string byte_ordered = json_compact(converted);
    auto reparsed = parse_json_to_nlohmann(byte_ordered);
    check(reparsed.ok());
    check(json_compact(*reparsed) == byte_ordered);
    (void)read_json_value(converted, sample_record());
  } else {
    check(!parsed.error().message.empty());
    check(parsed.error().line >= 1);
  }

  // The direct parse into a plain value agrees with the tree in values and errors.
  auto plain = parse_json_to_nlohmann(text);
  check(plain.ok() == parsed.ok());
  if (plain.ok())
    check(json_compact(*plain) == json_compact(to_nlohmann(*parsed)));
  else
    check(plain.error().text() == parsed.error().text());

  auto record = read_json_text(text, sample_record());
  if (record.ok())
    check(parsed.ok());
  else
    check(!record.error().message.empty());
  return 0;
}
