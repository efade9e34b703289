// The two local-time forms of the log and of the critical error record.
#include "platform/local_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace kalvoro {
namespace {

using namespace std::chrono;
using testing::ScopedTimeZone;

TEST(LocalTimeTest, LogAndIsoFormsTruncateAndDropAZeroFraction) {
  const system_clock::time_point second =
      sys_days{year{2024} / May / 1} + hours{9} + minutes{30} + seconds{15};
  struct Case {
    std::string input;
    const char* zone;
    // Added to the whole second above, 2024-05-01 09:30:15 UTC; an empty {} is a zero duration.
    system_clock::duration after_second;
    std::string log;
    std::string iso;
  };
  // The sign in a POSIX zone string is reversed, so JST-9 is nine hours ahead of UTC: 09:30:15
  // shows as 18:30:15, and six hours later 15:30:15 UTC is already 00:30:15 on 2 May. 42999
  // microseconds give 042 in the log form, which cuts to milliseconds, and 042999 in the ISO form.
  const Case cases[] = {
      {"on the second", "UTC0", {}, "2024-05-01 09:30:15,000", "2024-05-01T09:30:15"},
      {"one microsecond", "UTC0", microseconds{1}, "2024-05-01 09:30:15,000",
       "2024-05-01T09:30:15.000001"},
      {"milliseconds truncated, not rounded", "UTC0", microseconds{42999},
       "2024-05-01 09:30:15,042", "2024-05-01T09:30:15.042999"},
      {"nanoseconds below the microsecond", "UTC0", nanoseconds{999999999},
       "2024-05-01 09:30:15,999", "2024-05-01T09:30:15.999999"},
      {"under a microsecond counts as zero", "UTC0", nanoseconds{999}, "2024-05-01 09:30:15,000",
       "2024-05-01T09:30:15"},
      {"local time, not UTC", "JST-9", milliseconds{7}, "2024-05-01 18:30:15,007",
       "2024-05-01T18:30:15.007000"},
      {"local date rolls over", "JST-9", hours{6}, "2024-05-02 00:30:15,000",
       "2024-05-02T00:30:15"},
  };
  for (const Case& c : cases) {
    // The zone must be in force before the two calls below, since both forms are written in local
    // time.
    ScopedTimeZone zone(c.zone);
    const system_clock::time_point t = second + c.after_second;
    EXPECT_EQ(log_timestamp(t), c.log) << c.input;
    EXPECT_EQ(iso_timestamp(t), c.iso) << c.input;
  }
}

}  // namespace
}  // namespace kalvoro
