#include "conversion/size_cap.h"

#include <algorithm>
#include <cmath>

namespace kalvoro {
namespace {

// Aim below the cap: estimates and the area rule are both a little off.
constexpr double MARGIN = 0.9;

// scale with its size multiplied by about factor (< 1): the width first, then the rate.
GifScale shrink(GifScale scale, double factor) {
  const double width = std::floor(static_cast<double>(scale.width) * std::sqrt(factor));
  if (width >= static_cast<double>(SMALLEST_CAPPED_WIDTH)) {
    return {std::min(scale.width, static_cast<long long>(width)), scale.fps};
  }
  // What the smallest width leaves of the factor goes to the frame rate.
  const double narrowing = static_cast<double>(SMALLEST_CAPPED_WIDTH) / scale.width;
  const double rate = std::floor(static_cast<double>(scale.fps) * factor / (narrowing * narrowing));
  return {std::min(scale.width, SMALLEST_CAPPED_WIDTH),
          std::clamp(static_cast<long long>(rate), LOWEST_CAPPED_FPS, scale.fps)};
}

}  // namespace

GifScale fit_to_cap(GifScale requested, std::uint64_t estimated_bytes, std::uint64_t cap) {
  if (estimated_bytes <= cap) return requested;
  return shrink(requested, MARGIN * static_cast<double>(cap) / static_cast<double>(estimated_bytes));
}

std::optional<GifScale> step_down(GifScale tried, std::uint64_t actual, std::uint64_t cap) {
  if (tried.width <= SMALLEST_CAPPED_WIDTH && tried.fps <= LOWEST_CAPPED_FPS) return std::nullopt;
  GifScale next =
      shrink(tried, MARGIN * static_cast<double>(cap) / static_cast<double>(std::max(actual, cap)));
  // Always a real step, however close the miss.
  if (next.width == tried.width && next.fps == tried.fps) {
    if (next.width > SMALLEST_CAPPED_WIDTH) {
      next.width = std::max(SMALLEST_CAPPED_WIDTH, next.width - std::max(1LL, next.width / 20));
    } else {
      next.fps = std::max(LOWEST_CAPPED_FPS, next.fps - 1);
    }
  }
  return next;
}

}  // namespace kalvoro
