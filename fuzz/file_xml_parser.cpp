// Arbitrary bytes as a .xml file for XmlParser.
#include "file_parser_fuzz.hpp"
#include "file_parsers/xml_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tarnwell::file_parsers::XmlParser parser;
  tarnwell::fuzzing::fuzz_parser(parser, "xml", data, size);
  return 0;
}
