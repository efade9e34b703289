#include "conversion/remaining_time.h"

#include <algorithm>

namespace kalvoro {
namespace {

// How far back the rate is measured: long enough to smooth a pace that changes from second to
// second (the high mode's palette counts colours slower as it finds more), short enough to
// forget a part of the work that went at another pace.
constexpr std::chrono::seconds RATE_WINDOW{10};
// Less than this says more about the start of a child than about the rate of its work: ffmpeg
// tells of its first frame at once, of the next ones half a second later.
constexpr std::chrono::milliseconds SHORTEST_SPAN{500};
constexpr double SMALLEST_RISE = 0.01;
// ffmpeg tells its progress twice a second; longer without any is work the rate knows nothing of.
constexpr std::chrono::seconds LONGEST_SILENCE{2};

}  // namespace

void RemainingTime::reached(double fraction, Clock::time_point now) {
  if (!(fraction > fraction_) || (!reached_.empty() && now < reached_.back().first)) return;
  fraction_ = fraction;
  if (!reached_.empty() && now - reached_.back().first > LONGEST_SILENCE) reached_.clear();
  reached_.emplace_back(now, fraction);
  while (reached_.size() > 2 && reached_[1].first <= now - RATE_WINDOW) reached_.pop_front();
}

void RemainingTime::pace_changes(bool timed) {
  reached_.clear();
  timed_ = timed;
}

std::optional<double> RemainingTime::seconds_left(Clock::time_point now) const {
  if (!timed_ || reached_.empty()) return std::nullopt;
  const auto& [first_time, first_fraction] = reached_.front();
  const auto& [last_time, last_fraction] = reached_.back();
  if (last_time - first_time < SHORTEST_SPAN || !(last_fraction - first_fraction >= SMALLEST_RISE) ||
      now - last_time > LONGEST_SILENCE) {
    return std::nullopt;
  }
  const double seconds = std::chrono::duration<double>(last_time - first_time).count();
  const double since = std::chrono::duration<double>(std::max(now - last_time, Clock::duration{})).count();
  const double left = (1 - std::min(last_fraction, 1.0)) * seconds / (last_fraction - first_fraction);
  return std::max(0.0, left - since);
}

}  // namespace kalvoro
