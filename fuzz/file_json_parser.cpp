// Arbitrary bytes as a .json file for JsonParser.
#include "file_parser_fuzz.hpp"
#include "file_parsers/json_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tarnwell::file_parsers::JsonParser parser;
  tarnwell::fuzzing::fuzz_parser(parser, "json", data, size);
  return 0;
}
