#include "scanner/entity_classification.hpp"

#include <string>

#include "scanner/text.hpp"

namespace tarnwell::scanner {
namespace {

constexpr PatternCriticality kCritical{"Sensitive Personal Data", "critical",
                                       "Strong Encryption, Restricted Access"};
constexpr PatternCriticality kHigh{"Sensitive Personal Data", "high", "Encryption, Masking"};
constexpr PatternCriticality kMedium{"Personal Data", "medium", "Encryption, Access Control"};
constexpr PatternCriticality kLow{"Technical Data", "low", "Monitoring"};

constexpr std::string_view kCriticalWords[] = {"credit card", "fingerprint", "facial",
                                               "biometric",   "cvv",         "password",
                                               "api key",     "secret key",  "access token"};
constexpr std::string_view kHighWords[] = {
    "aadhaar", "pan card", "pan number", "ssn",   "passport", "driver",  "driving", "license",
    "licence", "tax",      "voter",      "bank",  "iban",     "swift",   "routing", "sort code",
    "medical", "health",   "phi",        "gstin", "cin",      "vehicle", "ration",  "debit card"};
constexpr std::string_view kMediumWords[] = {"email", "phone",      "mobile",   "address",
                                             "birth", "coordinate", "location", "mac address",
                                             "imei",  "device",     "username"};

template <std::size_t N>
bool any_word(std::string_view text, const std::string_view (&words)[N]) {
  for (std::string_view w : words)
    if (text::contains_whole_word(text, w)) return true;
  return false;
}

}  // namespace

PatternCriticality classify_entity_name(std::string_view name) {
  std::string lower = text::ascii_lower(name);
  if (any_word(lower, kCriticalWords)) return kCritical;
  if (any_word(lower, kHighWords)) return kHigh;
  if (any_word(lower, kMediumWords)) return kMedium;
  return kLow;
}

}  // namespace tarnwell::scanner
