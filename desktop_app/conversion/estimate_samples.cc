#include "conversion/estimate_samples.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>

#include "platform/decimal_text.h"

namespace kalvoro {
namespace {

// A stretch up to this long is encoded whole: the estimate is then the size itself.
constexpr double WHOLE_UP_TO_SECONDS = 3.0;
// Longer stretches are seen through this many samples of this length each. On the three
// bench clips (10 s, 1280x720, to 640 px at 15 fps) 0.6 s samples kept every mode's estimate
// within 10% of the real size and the best mode's answer under 1 s, where 0.8 s took 1.1-1.4 s.
constexpr int SAMPLE_COUNT = 4;
constexpr double SAMPLE_SECONDS = 0.6;
// How far past its key frame a sample may start: the frames in between are decoded for nothing
// (3.3 s of the noisy clip took 0.53 s to decode, more than drawing the sample).
constexpr double LONGEST_LEAD_SECONDS = 1.5;

}  // namespace

EstimatePlan plan_estimate_samples(double start_time, double stretch_seconds, double fps,
                                   const std::vector<double>& key_frames) {
  if (stretch_seconds <= WHOLE_UP_TO_SECONDS || !(fps > 0)) {
    return {true, {{start_time, stretch_seconds}}};
  }
  // At least two frames per sample, so that a later frame is seen.
  const double seconds = std::max(SAMPLE_SECONDS, 2.0 / fps);
  const double last_start = start_time + stretch_seconds - seconds;
  EstimatePlan plan;
  for (int i = 0; i < SAMPLE_COUNT; ++i) {
    const double middle = start_time + stretch_seconds * (i + 0.5) / SAMPLE_COUNT;
    double first = std::clamp(middle - seconds / 2, start_time, last_start);
    if (!key_frames.empty()) {
      auto after = std::upper_bound(key_frames.begin(), key_frames.end(), first);
      const double before = after == key_frames.begin() ? start_time : *std::prev(after);
      if (first - before > LONGEST_LEAD_SECONDS) {
        // The next key frame when it is nearer than the place the lead allows, else that place
        // (never before the stretch: a key frame may lie far ahead of its start).
        const double allowed = std::max(start_time, before + LONGEST_LEAD_SECONDS);
        first = after != key_frames.end() && *after <= last_start && *after - first < first - allowed
                    ? *after
                    : allowed;
      }
    }
    // Two samples in one place would tell no more than one.
    if (!plan.samples.empty() && first < plan.samples.back().start + seconds) continue;
    plan.samples.push_back({first, seconds});
  }
  return plan;
}

std::vector<double> key_frames_in_packet_lines(std::string_view text) {
  std::vector<double> times;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos || line.substr(comma + 1).find('K') != 0) continue;
    if (std::optional<double> time = parse_decimal_text(line.substr(0, comma))) {
      if (std::isfinite(*time) && (times.empty() || *time >= times.back())) times.push_back(*time);
    }
  }
  return times;
}

long long frames_of_stretch(double stretch_seconds, double fps) {
  if (!(stretch_seconds > 0) || !(fps > 0)) return 1;
  return std::max<long long>(1, std::llround(stretch_seconds * fps));
}

}  // namespace kalvoro
