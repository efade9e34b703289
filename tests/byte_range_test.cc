// The Range header against a representation's length: one part, the whole, unsatisfiable, or
// ignored.
#include "http/byte_range.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kalvoro {
namespace {

using Kind = ByteRange::Kind;

TEST(ByteRangeTest, OneRangeOfAKnownLength) {
  struct Case {
    std::string input;
    std::uint64_t length;
    Kind kind;
    std::uint64_t first, last;  // Part only
  };
  const Case cases[] = {
      {"bytes=0-99", 1000, Kind::Part, 0, 99},
      {"bytes=0-0", 1000, Kind::Part, 0, 0},
      {"bytes=-100", 1000, Kind::Part, 900, 999},
      {"bytes=100-", 1000, Kind::Part, 100, 999},
      {"bytes=995-2000", 1000, Kind::Part, 995, 999},
      {"bytes=999-999", 1000, Kind::Part, 999, 999},
      {"bytes=-5000", 1000, Kind::Part, 0, 999},
      {"bytes=0-18446744073709551616", 1000, Kind::Part, 0, 999},
      {"bytes=1000-", 1000, Kind::Unsatisfiable, 0, 0},
      {"bytes=1000-2000", 1000, Kind::Unsatisfiable, 0, 0},
      {"bytes=-0", 1000, Kind::Unsatisfiable, 0, 0},
      // More than one range: the whole, which the protocol allows.
      {"bytes=0-1,5-6", 1000, Kind::Whole, 0, 0},
      {"bytes=0-1, 2000-3000", 1000, Kind::Whole, 0, 0},
      // The unit in any letter case, and white space around a range.
      {"BYTES=0-9", 1000, Kind::Part, 0, 9},
      {"Bytes=-10", 1000, Kind::Part, 990, 999},
      {"bytes= 5-6 ", 1000, Kind::Part, 5, 6},
      // An invalid range set or another unit is ignored.
      {"bytes=abc", 1000, Kind::Ignore, 0, 0},
      {"bytes=5-3", 1000, Kind::Ignore, 0, 0},
      {"bytes=", 1000, Kind::Ignore, 0, 0},
      {"bytes=0-1,x", 1000, Kind::Ignore, 0, 0},
      {"items=0-5", 1000, Kind::Ignore, 0, 0},
      {"bytes 0-5", 1000, Kind::Ignore, 0, 0},
      // An empty file has no byte to name: a suffix gives it whole, a position none.
      {"bytes=-10", 0, Kind::Whole, 0, 0},
      {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
  };
  for (const Case& c : cases) {
    const ByteRange range = parse_range(c.input, c.length);
    EXPECT_EQ(range.kind, c.kind) << c.input << " of " << c.length;
    if (c.kind != Kind::Part) continue;
    EXPECT_EQ(range.first, c.first) << c.input << " of " << c.length;
    EXPECT_EQ(range.last, c.last) << c.input << " of " << c.length;
  }
}

}  // namespace
}  // namespace kalvoro
