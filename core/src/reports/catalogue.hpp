#pragma once
// The regulation catalogue: the display name and the remediation sentence of
// each regulation code. Codes match exactly (case and blanks count).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reports/report_model.hpp"

namespace tarnwell::reports {

// The code's display name, or the code itself when the catalogue does not
// know it. The view points into a constant or into `code`.
std::string_view regulation_display_name(std::string_view code);

// One hint per code that has a sentence, in list order; other codes are
// skipped.
std::vector<RemediationHint> remediation_hint(std::span<const std::string> codes);

}  // namespace tarnwell::reports
