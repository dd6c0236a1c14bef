#pragma once
// The two field rules every export shares, raw lists and reports alike: how
// a matched value is masked and how a CSV text field is quoted.

#include <string>
#include <string_view>

namespace tarnwell::reports {

// "***" and the last four characters of the trimmed value for five or more
// characters, "****" for one to four, "" for nothing but white space.
// Masking a masked value gives it back unchanged.
std::string export_mask(std::string_view value);

// The field in double quotes with inner quotes doubled; a field that then
// begins with =, +, -, @, a tab or a carriage return gets an apostrophe in
// front so spreadsheets do not read it as a formula.
std::string csv_quote_field(std::string_view text);
// The same, appended to `out`.
void append_csv_field(std::string& out, std::string_view text);

}  // namespace tarnwell::reports
