/*
 * Makes a WholeNumber from a long long or from decimal text, keeping the text exact while the
 * value stops at the ends of long long's range.
 */
#include "conversion/whole_number.h"

#include <limits>
#include <utility>
#include <string_view>

namespace kalvoro {

WholeNumber whole_number(long long n) { return {std::to_string(n), n}; }

WholeNumber whole_number_of_text(std::string text) {
  const bool negative = text.starts_with('-');
  const std::string_view digits = std::string_view(text).substr(negative ? 1 : 0);
  // Summed towards the sign, so that the lowest long long is reached without overflow.
  constexpr long long LOWEST = std::numeric_limits<long long>::min();
  constexpr long long HIGHEST = std::numeric_limits<long long>::max();
  long long value = 0;
  for (char c : digits) {
    const int digit = c - '0';
    // Tests before multiplying, as signed overflow is undefined. At 922337203685477580 a next
    // digit of 7 just fits, while 8 lowers the bound to 922337203685477579 and the value is held
    // at HIGHEST.
    if (negative ? value < (LOWEST + digit) / 10 : value > (HIGHEST - digit) / 10) {
      value = negative ? LOWEST : HIGHEST;
      break;
    }
    value = value * 10 + (negative ? -digit : digit);
  }
  return {std::move(text), value};
}

}  // namespace kalvoro
