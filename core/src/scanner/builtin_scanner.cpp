#include "scanner/builtin_scanner.hpp"

namespace tarnwell::scanner {

RegexScanner builtin_scanner() { return compile_patterns(builtin_pattern_definitions()); }

}  // namespace tarnwell::scanner
