#pragma once
// The whole built-in pattern table, compiled.

#include "scanner/regex_scanner.hpp"

namespace tarnwell::scanner {

// compile_patterns over builtin_pattern_definitions(): a new scanner on every call, kept
// by nobody here; callers that share one instance hold it themselves.
RegexScanner builtin_scanner();

}  // namespace tarnwell::scanner
