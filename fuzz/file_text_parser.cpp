// Arbitrary bytes as a .log file for TextParser.
#include "file_parser_fuzz.hpp"
#include "file_parsers/text_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tarnwell::file_parsers::TextParser parser;
  tarnwell::fuzzing::fuzz_parser(parser, "log", data, size);
  return 0;
}
