#pragma once

#include <string>
#include <string_view>

namespace kalvoro {

// text between single quotes with its control characters escaped ("\n", "\r", "\t", "\x1b",
// "\x7f", the C1 controls as "\u009b"), and each byte that is not part of valid UTF-8 as "\xff",
// so that a log entry holding it keeps its own lines and no terminal showing it obeys it.
std::string quoted_text(std::string_view text);

}  // namespace kalvoro
