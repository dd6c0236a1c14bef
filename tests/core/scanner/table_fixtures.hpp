#pragma once
// Reads the tab-separated fixtures of the built-in table tests: one record per line, lines
// starting with "#" and empty lines skipped.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace tarnwell::scanner::testing {

inline std::vector<std::vector<std::string>> read_fixture(const std::string& file) {
  std::ifstream in(std::string(TARNWELL_SOURCE_DIR) + "/tests/core/scanner/fixtures/" + file);
  EXPECT_TRUE(in.good()) << "cannot open fixture " << file;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    rows.push_back(std::move(fields));
  }
  return rows;
}

}  // namespace tarnwell::scanner::testing
