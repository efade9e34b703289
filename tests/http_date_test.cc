// HTTP-dates: the one form written, the three forms read.
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

namespace kalvoro {
namespace {

// The three values cover an ordinary date, the epoch itself and a leap day: 951782400 is 11016
// whole days of 86400 seconds, and 2000 has a 29 February because it divides by 400.
TEST(HttpDateTest, FormatsAnImfFixdate) {
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(HttpDateTest, ReadsEachOfTheThreeForms) {
  // 2021-03-04 05:06:07 UTC; now (for the two-digit year) in 2021.
  constexpr std::time_t WHEN = 1614834367;
  // Fixed rather than read from the clock, since the century chosen for a two-digit year depends
  // on it: from 2021, 72 would be 2072, 51 years ahead, so it becomes 1972.
  constexpr std::time_t NOW = 1614834367;
  struct Case {
    std::string input;
    // Empty means the input must be rejected, which keeps failure distinct from 0, a valid time.
    std::optional<std::time_t> seconds;
  };
  // Second 60 is accepted and rolls over: 23:59:60 on 4 March gives 1614902400, midnight of 5
  // March.
  const Case cases[] = {
      {"Thu, 04 Mar 2021 05:06:07 GMT", WHEN},
      {"Thursday, 04-Mar-21 05:06:07 GMT", WHEN},
      {"Thu Mar  4 05:06:07 2021", WHEN},
      {"Thu Mar 04 05:06:07 2021", WHEN},
      // A two-digit year more than 50 years ahead belongs to the previous century.
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Saturday, 01-Jan-72 00:00:00 GMT", 63072000},
      {"Thursday, 01-Jan-71 00:00:00 GMT", 3187296000},  // exactly 50 years ahead stays
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thu, 04 Mar 2021 23:59:60 GMT", 1614902400},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {"Tue, 31 Feb 2099 00:00:00 GMT", std::nullopt},
      {"Mon, 29 Feb 2100 00:00:00 GMT", std::nullopt},
      {"Thu, 04 Mar 2021 24:00:00 GMT", std::nullopt},
      {"Thu, 04 Mar 2021 05:06:07 UTC", std::nullopt},
      {"Thu, 04 Mar 2021 05:06:07 GMT ", std::nullopt},
      {"Thu, 4 Mar 2021 05:06:07 GMT", std::nullopt},
      {"thu, 04 mar 2021 05:06:07 GMT", std::nullopt},
      {"Thursday, 04-Mar-2021 05:06:07 GMT", std::nullopt},
      {"Thu Mar  4 05:06:07 21", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_http_date(c.input, NOW), c.seconds) << c.input;
  }
}

// The second may change between the calls, so the date is bracketed by two clock readings and may
// match either.
TEST(HttpDateTest, CurrentDateIsNow) {
  const std::time_t before = std::time(nullptr);
  const std::string date = current_http_date();
  const std::time_t after = std::time(nullptr);
  EXPECT_TRUE(date == format_http_date(before) || date == format_http_date(after)) << date;
}

}  // namespace
}  // namespace kalvoro
