#pragma once

#include <string_view>

namespace kalvoro {

// a and b equal byte by byte but for letter case (std::tolower on each byte).
bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace kalvoro
