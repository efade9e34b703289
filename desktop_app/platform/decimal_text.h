#pragma once

#include <optional>
#include <string_view>

namespace kalvoro {

// The value of text that is a plain decimal number, and nothing else: an optional sign, digits
// with at most one point (digits on at least one side: ".5" and "5." pass), an optional exponent
// ("e" or "E", an optional sign, digits). Read in the "C" locale whatever the user's locale;
// beyond the double range it gives plus or minus infinity, or zero. Nothing for other text.
std::optional<double> parse_decimal_text(std::string_view text);

}  // namespace kalvoro
