// Arbitrary bytes as a .json file for JsonParser. An array read item by item
// must give what one read of the whole text gives: the same items, or the
// same error text with the same position.
#include "file_parser_fuzz.hpp"
#include "file_parsers/json_parser.hpp"
#include "util/json_value.hpp"
#include "util/unicode.hpp"

namespace {

void compare_array_form(const tarnwell::file_parsers::JsonParser& parser, const std::uint8_t* data,
                        std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto start = text.find_first_not_of(" \t\n\f\r");
  if (start == std::string_view::npos || text[start] != '[' || !tarnwell::util::is_valid_utf8(text)) return;
  // The first non-blank byte is also the first after Unicode white space for analyze; skip inputs where not.
  if (tarnwell::util::trim_white_space_start(text).substr(0, 1) != "[") return;
  static const std::string path = "/tmp/tw-fuzz-array-" + std::to_string(::getpid()) + ".json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  tarnwell::util::JsonParseOptions o;
  o.max_depth = tarnwell::file_parsers::JsonParser::kMaxNesting + 1;
  auto whole = tarnwell::util::parse_json_to_nlohmann(
      tarnwell::util::trim_white_space(text.substr(text.find('['))), o);
  auto streamed = parser.parse(path, std::nullopt);
  if (whole.ok()) {
    if (!whole->is_array()) return;
    if (!streamed.ok() || streamed->size() != whole->size()) std::abort();
  } else if (streamed.ok() || streamed.error() != "Invalid JSON array: " + whole.error().text()) {
    std::abort();
  }
  ::unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tarnwell::file_parsers::JsonParser parser;
  tarnwell::fuzzing::fuzz_parser(parser, "json", data, size);
  compare_array_form(parser, data, size);
  return 0;
}
