#pragma once

#include <string>

namespace kalvoro {

// A whole number of any size as a request gave it, parsed once: its exact text for command
// lines and its value for computations.
struct WholeNumber {
  std::string text;    // plain decimal: "-" only when negative, no leading zeros ("15", "-5")
  long long value = 0; // the number, held at the ends of long long's range when beyond them

  bool operator==(const WholeNumber&) const = default;
};

// n as a whole number.
WholeNumber whole_number(long long n);

// The whole number that plain decimal text (as WholeNumber::text is written) stands for.
WholeNumber whole_number_of_text(std::string text);

}  // namespace kalvoro
