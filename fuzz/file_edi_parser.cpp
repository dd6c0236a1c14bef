// Arbitrary bytes as a .edi file for EdiParser.
#include "file_parser_fuzz.hpp"
#include "file_parsers/edi_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tarnwell::file_parsers::EdiParser parser;
  tarnwell::fuzzing::fuzz_parser(parser, "edi", data, size);
  return 0;
}
