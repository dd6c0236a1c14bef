/*
 * Lower-cases UTF-8 text with one ICU call, or with a byte loop when ICU reports an error.
 */
#include "models/text_case.hpp"

#include <unicode/casemap.h>
#include <unicode/utypes.h>

namespace tarnwell::models {

std::string full_lower(std::string_view text) {
  // There is no second try with a larger buffer: a result longer than this takes the fallback
  // below.
  std::string out(text.size() * 3 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = icu::CaseMap::utf8ToLower("", 0, text.data(), static_cast<int32_t>(text.size()), out.data(),
                                        static_cast<int32_t>(out.size()), nullptr, status);
  if (U_SUCCESS(status)) {
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  std::string fallback(text);
  for (char& c : fallback) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return fallback;
}

}  // namespace tarnwell::models
