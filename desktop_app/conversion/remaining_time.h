#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <utility>

namespace kalvoro {

// The time a task has left, from the rate its progress rose at over the last few seconds. The
// time before its first progress (start-up, seeking, an estimate that tells nothing until it
// is done) is not part of the rate, a part of the work that went at another pace weighs on it
// only as long as it is that recent, and after a silence (work its progress does not count,
// such as the high mode's palette being computed) the rate is measured afresh.
class RemainingTime {
 public:
  using Clock = std::chrono::steady_clock;

  // The work reached fraction (0 to 1) at now; a fraction that does not rise is passed over.
  void reached(double fraction, Clock::time_point now);
  // The work goes on at a pace of its own from here: the rate is measured afresh; without timed
  // none is told until the next change.
  void pace_changes(bool timed);
  // Seconds left at now, at the recent rate; nothing until the progress has risen by at least
  // 1% over at least half a second, nor while it has not risen for a while, nor while untimed.
  std::optional<double> seconds_left(Clock::time_point now) const;

 private:
  // Times and fractions reached, oldest first: the last one at or before the window's start,
  // then those within it.
  std::deque<std::pair<Clock::time_point, double>> reached_;
  double fraction_ = 0;  // the highest reached, kept across a fresh start of the rate
  bool timed_ = true;
};

}  // namespace kalvoro
