// Any bytes as an expression, and as a text searched with it: compiling must
// fail cleanly or give an expression whose searches stay in bounds, and the
// pattern set must agree with each expression's own search.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scanner/regex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwell::scanner;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // First line: the expression; the rest: the text.
  std::size_t nl = input.find('\n');
  std::string_view pattern = input.substr(0, nl);
  std::string_view text = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  auto re = Regex::compile(pattern);
  if (!re) return 0;
  auto m = re->find(text);
  if (m && (m->begin > m->end || m->end > text.size())) __builtin_trap();
  for (auto span : re->find_all(text))
    if (span.end > text.size()) __builtin_trap();
  RegexSet set({&re.value()});
  std::vector<std::uint64_t> bits;
  if (set.matching(text, bits) && ((bits[0] & 1) != 0) != m.has_value()) __builtin_trap();
  return 0;
}
