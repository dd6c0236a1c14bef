#pragma once
// Shared body of the file-parser fuzz targets: the input becomes a file, and
// analyze, parse and parse_streaming (with and without limits) must not
// crash and must agree with each other.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "file_parsers/file_parser.hpp"

namespace tarnwell::fuzzing {

inline void fuzz_parser(const file_parsers::FileParser& parser, const char* extension,
                        const std::uint8_t* data, std::size_t size) {
  struct TempFile {
    std::string path;
    ~TempFile() { ::unlink(path.c_str()); }
  };
  static const TempFile file{"/tmp/tw-fuzz-" + std::to_string(::getpid()) + "." + extension};
  const std::string& path = file.path;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)parser.analyze(path);
  auto all = parser.parse(path, std::nullopt);
  auto two = parser.parse(path, 2);
  if (all.ok() && two.ok()) {
    if (two->size() > 2 || two->size() > all->size()) std::abort();
    for (std::size_t i = 0; i < two->size(); ++i)
      if ((*two)[i] != (*all)[i]) std::abort();
  }
  if (auto none = parser.parse(path, 0); none.ok() && !none->empty()) std::abort();
  std::size_t handed = 0;
  auto st = parser.parse_streaming(path, std::nullopt, [&](file_parsers::FileRecord&&) -> Status {
    if (++handed == 3) return Err{std::string("stop")};
    return ok_status();
  });
  if (all.ok() && all->size() >= 3 && (st.ok() || handed != 3)) std::abort();
}

}  // namespace tarnwell::fuzzing
