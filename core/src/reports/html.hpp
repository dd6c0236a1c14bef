#pragma once
// The self-contained HTML compliance report and the pieces it computes:
// escaping, time display, colours, the CSS-drawn charts, the stylesheet and
// the logo. Everything is a pure function of its arguments. The page starts
// with "<!DOCTYPE html>", `<html lang="en">` and "<head>" on three lines,
// holds "<head>" exactly once and no script, and loads nothing from
// elsewhere; every text from the report is escaped once, and ill-formed
// UTF-8 in a text is replaced, so the page is valid UTF-8.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "reports/report_model.hpp"

namespace tarnwell::reports {

// Which heading the page carries: only a signed export says "Signed HTML".
enum class HtmlBadge { Plain, Signed };

std::string render_report_html(const ComplianceReport& report, HtmlBadge badge = HtmlBadge::Plain);

// &, <, >, " and ' as entities (the ampersand first); ill-formed UTF-8 is
// replaced by U+FFFD.
std::string html_escape(std::string_view text);

// An RFC 3339 date-time ("T", "t" or a blank between date and time; "Z" or
// an offset) written with a strftime-style pattern (%B %Y %m %-m %d %-d %H
// %I %-I %M %S %p, C locale) in the text's own offset; any other text is
// returned unchanged.
std::string format_report_time(std::string_view text, std::string_view pattern);

// By the ASCII upper-cased name: CRITICAL, HIGH, MEDIUM, LOW, else grey.
std::string_view severity_colour(std::string_view name);

using CountMap = std::map<std::string, std::uint64_t>;

// CRITICAL, HIGH, MEDIUM and LOW (0 unless the report has them), plus any
// other upper-cased by_severity key.
CountMap severity_counts(const ComplianceReport& report);
std::string severity_bar_segments(const CountMap& severity, std::uint64_t denominator);
CountMap pii_type_counts(const std::vector<DetailedFinding>& detailed);
std::string pii_legend_rows(const CountMap& types, std::uint64_t denominator);
std::string donut_background(const CountMap& types, std::uint64_t denominator);

std::string_view report_stylesheet();
// "data:image/png;base64," and the logo.
std::string_view report_logo_data_uri();

}  // namespace tarnwell::reports
