#pragma once
// Turns one accepted match into a finding record.

#include <string>

#include "models/finding.hpp"
#include "models/pii_type.hpp"

namespace tarnwell::scanner {

// A finding for `matched_text` of type `pii_type` at the given place: a new
// random (version 4) id, the current UTC time, the type's severity and
// classification, confidence 80, the text whole below 256 characters and
// otherwise its first 252 characters and "...", no tags. The optional members
// are left absent for the caller to fill. Never fails.
models::FindingRecord build_finding(std::string host_id, std::string host_name, std::string database_name,
                                    std::string table_name, std::string column_name, models::PiiType pii_type,
                                    std::string matched_text);

// A new random version-4 UUID in its hyphenated lower-case form.
std::string new_finding_id();

}  // namespace tarnwell::scanner
