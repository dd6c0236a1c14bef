#pragma once
// Case mapping used by the loose readers of this folder.

#include <string>
#include <string_view>

namespace tarnwell::models {

// Full Unicode lower-casing of UTF-8 text; should the case mapper fail, only
// ASCII letters are lowered.
std::string full_lower(std::string_view text);

}  // namespace tarnwell::models
