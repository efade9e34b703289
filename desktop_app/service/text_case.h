#pragma once

#include <string_view>

namespace kalvoro {

// a and b equal byte by byte but for letter case (std::tolower on each byte).
bool equals_ignoring_case(std::string_view a, std::string_view b);
// text ends with suffix but for letter case ("CAMERA.MP4" ends with ".mp4").
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix);

}  // namespace kalvoro
