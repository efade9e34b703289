/*
 * Checks that whole_number_of_text keeps the digits of its text unchanged while the value beside
 * them stops at the ends of long long, and that whole_number builds the same pair from a number.
 */
#include "conversion/whole_number.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kalvoro {
namespace {

constexpr long long MOST = std::numeric_limits<long long>::max();
constexpr long long LEAST = std::numeric_limits<long long>::min();

TEST(WholeNumber, TextKeepsEveryDigitAndTheValueStopsAtTheEndsOfTheRange) {
  struct Case {
    std::string text;
    long long value;
  };
  // The rows step over each end: ...807 is MOST itself, while ...808 no longer fits and stops
  // there.
  const Case cases[] = {
      {"0", 0},
      {"15", 15},
      {"-5", -5},
      {"9223372036854775806", MOST - 1},
      {"9223372036854775807", MOST},
      {"9223372036854775808", MOST},
      {"9223372036854775810", MOST},
      {"92233720368547758070", MOST},
      {"-9223372036854775807", LEAST + 1},
      {"-9223372036854775808", LEAST},
      {"-9223372036854775809", LEAST},
      {"-92233720368547758080", LEAST},
      {"100000000000000000000000000000", MOST},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(whole_number_of_text(c.text), (WholeNumber{c.text, c.value})) << c.text;
  }
  // LEAST is included because its magnitude does not fit in a long long.
  for (long long n : {0LL, 1LL, -1LL, 640LL, MOST, LEAST}) {
    EXPECT_EQ(whole_number(n), whole_number_of_text(std::to_string(n))) << n;
  }
}

}  // namespace
}  // namespace kalvoro
