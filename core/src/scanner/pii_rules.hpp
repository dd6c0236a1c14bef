#pragma once
// Fixed per-type rules: the severity and data classification every finding
// carries, and the priority that decides which of several matches of one text
// survives detection (1 best, 10 worst).

#include <string_view>

#include "models/pii_type.hpp"

namespace tarnwell::scanner {

models::Severity severity_for_pii_type(const models::PiiType& type);
models::DataClassification classification_for_pii_type(const models::PiiType& type);
int dedup_priority_for_pii_type(const models::PiiType& type);

// Severity of a custom type from keywords in its name (ASCII case ignored):
// credential and card words are critical, identity and financial words high,
// contact words medium, anything else low.
models::Severity severity_from_name_keywords(std::string_view name);

}  // namespace tarnwell::scanner
