#include "conversion/size_cap.h"

#include <algorithm>
#include <cmath>

#include "conversion/best_level.h"

namespace kalvoro {
namespace {

// Aim below the cap: estimates and the area rule are both a little off.
constexpr double MARGIN = 0.9;

// scale with its size multiplied by about factor (< 1): the width first, then the rate.
GifScale shrink(GifScale scale, double factor) {
  const double width = std::floor(static_cast<double>(scale.width) * std::sqrt(factor));
  if (width >= static_cast<double>(SMALLEST_CAPPED_WIDTH)) {
    return {std::min(scale.width, static_cast<long long>(width)), scale.fps, scale.level};
  }
  // What the smallest width leaves of the factor goes to the frame rate.
  const double narrowing = static_cast<double>(SMALLEST_CAPPED_WIDTH) / scale.width;
  const double rate = std::floor(static_cast<double>(scale.fps) * factor / (narrowing * narrowing));
  return {std::min(scale.width, SMALLEST_CAPPED_WIDTH),
          std::clamp(static_cast<long long>(rate), LOWEST_CAPPED_FPS, scale.fps), scale.level};
}

// scale with its size multiplied by about factor (< 1): the level first, down to
// LOWEST_CAPPED_LEVEL, then what is left of the factor by width and rate.
GifScale lower(GifScale scale, double factor) {
  if (scale.level && *scale.level > LOWEST_CAPPED_LEVEL) {
    const double from = best_level_size_share(*scale.level);
    int level = *scale.level;
    while (level > LOWEST_CAPPED_LEVEL && best_level_size_share(level) / from > factor) --level;
    factor /= best_level_size_share(level) / from;
    scale.level = level;
    if (factor >= 1) return scale;
  }
  return shrink(scale, factor);
}

double factor_to(std::uint64_t cap, std::uint64_t bytes) {
  return MARGIN * static_cast<double>(cap) / static_cast<double>(bytes);
}

}  // namespace

GifScale fit_to_cap(GifScale requested, std::uint64_t estimated_bytes, std::uint64_t cap) {
  if (estimated_bytes <= cap) return requested;
  return lower(requested, factor_to(cap, estimated_bytes));
}

std::optional<GifScale> step_down(GifScale tried, std::uint64_t actual, std::uint64_t cap) {
  const bool lowest_level = !tried.level || *tried.level <= LOWEST_CAPPED_LEVEL;
  if (lowest_level && tried.width <= SMALLEST_CAPPED_WIDTH && tried.fps <= LOWEST_CAPPED_FPS) {
    return std::nullopt;
  }
  GifScale next = lower(tried, factor_to(cap, std::max(actual, cap)));
  if (next.level != tried.level) return next;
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
