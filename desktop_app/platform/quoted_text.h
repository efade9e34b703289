#pragma once

#include <string>
#include <string_view>

namespace kalvoro {

// text between single quotes with its control characters escaped ("\n", "\r", "\t", "\x1b",
// "\x7f"), so that a log entry holding it keeps its own lines; other bytes are left as they are.
std::string quoted_text(std::string_view text);

}  // namespace kalvoro
