// Arbitrary bytes as a .csv file for CsvParser.
#include "file_parser_fuzz.hpp"
#include "file_parsers/csv_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tarnwell::file_parsers::CsvParser parser;
  tarnwell::fuzzing::fuzz_parser(parser, "csv", data, size);
  return 0;
}
