#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kalvoro {

// The value of text that is a plain decimal number, and nothing else: an optional sign, digits
// with at most one point (digits on at least one side: ".5" and "5." pass), an optional exponent
// ("e" or "E", an optional sign, digits). Read in the "C" locale whatever the user's locale;
// beyond the double range it gives plus or minus infinity, or zero. Nothing for other text.
std::optional<double> parse_decimal_text(std::string_view text);

// The shortest digits that read back as exactly value (finite), laid out positionally with at
// least one digit before the point and ".0" when there is no fraction ("0.0", "12.5", "-5.0",
// "0.00001"). With exponent_far_out, a magnitude below 0.0001 or from 10^16 up takes the form
// "1e-05", "1.5e+16" instead.
std::string format_shortest_decimal(double value, bool exponent_far_out);

}  // namespace kalvoro
