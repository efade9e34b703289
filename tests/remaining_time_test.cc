// The time a task has left: nothing before it can be told, the recent rate once it can, the
// start-up, a silence and a part of the work at another pace left out.
#include "conversion/remaining_time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kalvoro {
namespace {

using Clock = RemainingTime::Clock;

// In place of a fraction: the work's pace changes there, and can be timed or not.
constexpr double PACE_CHANGES = -1;
constexpr double UNTIMED_PACE = -2;

TEST(RemainingTime, ToldFromTheRecentRate) {
  struct Case {
    std::string input;
    std::vector<std::pair<double, double>> reached;  // (seconds from the start, fraction)
    double asked;  // seconds from the start; 0: at the last fraction reached
    std::optional<double> left;
  };
  const Case cases[] = {
      {"nothing reached yet", {}, 1.0, std::nullopt},
      {"one fraction reached", {{0.2, 0.1}}, 0, std::nullopt},
      {"under half a second of progress", {{0.2, 0.1}, {0.6, 0.2}}, 0, std::nullopt},
      // ffmpeg tells of its first frame as soon as it is written: the start-up is not work.
      {"a first frame after the start-up", {{0.8, 0.001}, {1.2, 0.005}}, 0, std::nullopt},
      {"under 1% of progress", {{0.8, 0.001}, {1.5, 0.009}}, 0, std::nullopt},
      {"a steady rate after the start-up", {{0.8, 0.001}, {1.3, 0.051}, {1.8, 0.101}}, 0, 8.99},
      {"asked a second after", {{0.8, 0.001}, {1.3, 0.051}, {1.8, 0.101}}, 2.8, 7.99},
      {"asked after a long silence", {{0.8, 0.001}, {1.3, 0.051}, {1.8, 0.101}}, 4.0,
       std::nullopt},
      // The estimate of a capped conversion tells 5% at its end, 2 s in; the first pass goes
      // at 10% a second from there.
      {"a capped pass just begun", {{2.0, 0.05}, {2.5, 0.1}}, 0, 9.0},
      {"a capped pass going on", {{2.0, 0.05}, {3.0, 0.15}, {5.0, 0.35}, {6.5, 0.5}, {7.0, 0.55}},
       0, 4.5},
      // The palette counted quickly, the drawing slower: the new pace once it is all the
      // window holds.
      {"a quicker part before",
       {{1.0, 0.3}, {2.0, 0.6}, {3.0, 0.61}, {4.0, 0.62}, {5.0, 0.63}, {6.0, 0.64},
        {7.0, 0.65}, {8.0, 0.66}, {9.0, 0.67}, {10.0, 0.68}, {11.0, 0.69}, {12.0, 0.70},
        {13.0, 0.71}},
       0, 29.0},
      // The palette computed for 8 s without a word, then the frames drawn at 5% a second.
      {"a silence before", {{1.0, 0.3}, {2.0, 0.6}, {10.0, 0.61}, {10.5, 0.635}, {11.0, 0.66}},
       0, 6.8},
      // The first pass of a capped conversion was too large: the next one goes at its own pace.
      {"another pass",
       {{1.0, 0.1}, {2.0, 0.9}, {2.5, 0.95}, {3.0, PACE_CHANGES}, {3.1, 0.951}, {3.6, 0.971}}, 0,
       0.725},
      {"another pass just begun", {{1.0, 0.1}, {2.0, 0.9}, {3.0, PACE_CHANGES}, {3.1, 0.951}}, 0,
       std::nullopt},
      // The high mode reads every frame, then computes its palette for as long as the colours
      // need: no time is told until it draws.
      {"reading before drawing",
       {{0.0, UNTIMED_PACE}, {1.0, 0.1}, {2.0, 0.2}, {3.0, 0.3}}, 0, std::nullopt},
      {"drawing after reading",
       {{0.0, UNTIMED_PACE}, {1.0, 0.1}, {2.0, 0.5}, {9.0, PACE_CHANGES}, {9.5, 0.55},
        {10.0, 0.6}}, 0, 4.0},
      {"fractions that do not rise are passed over",
       {{1.0, 0.2}, {1.5, 0.1}, {1.8, 0.2}, {2.0, 0.4}}, 0, 3.0},
      {"the end", {{1.0, 0.5}, {2.0, 1.0}}, 0, 0.0},
  };
  const Clock::time_point start{};
  const auto at = [start](double seconds) {
    return start +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  for (const Case& c : cases) {
    RemainingTime remaining;
    for (const auto& [seconds, fraction] : c.reached) {
      if (fraction == PACE_CHANGES || fraction == UNTIMED_PACE) {
        remaining.pace_changes(fraction == PACE_CHANGES);
      } else {
        remaining.reached(fraction, at(seconds));
      }
    }
    const double asked = c.asked > 0 ? c.asked : c.reached.back().first;
    const std::optional<double> left = remaining.seconds_left(at(asked));
    ASSERT_EQ(left.has_value(), c.left.has_value()) << c.input;
    if (left) {
      EXPECT_NEAR(*left, *c.left, 1e-6) << c.input;
    }
  }
}

}  // namespace
}  // namespace kalvoro
