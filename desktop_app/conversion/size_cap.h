#pragma once

#include <cstdint>
#include <optional>

namespace kalvoro {

// The width, frame rate and level a capped conversion is drawn at.
struct GifScale {
  long long width = 0;
  long long fps = 0;
  std::optional<int> level;  // the best mode's level; none for the modes without levels
};

// The narrowest a capped GIF gets before its frame rate is lowered, and the lowest rate.
constexpr long long SMALLEST_CAPPED_WIDTH = 16;
constexpr long long LOWEST_CAPPED_FPS = 1;
// The lowest level the cap takes a GIF to before it narrows it.
constexpr int LOWEST_CAPPED_LEVEL = 30;

// The highest level, at most the requested one and at least LOWEST_CAPPED_LEVEL, at which a GIF
// estimated at estimated_bytes for the requested scale fits cap (best_level_size_share); when
// even that level does not fit (or the mode has no levels), the largest width at least
// SMALLEST_CAPPED_WIDTH that fits; only when even the smallest width does not fit, a lower frame
// rate too. A GIF's size goes with its area and its number of frames; a margin leaves room for
// the estimate's error.
GifScale fit_to_cap(GifScale requested, std::uint64_t estimated_bytes, std::uint64_t cap);

// The next, smaller scale after a GIF drawn at tried came out at actual bytes, over cap (a lower
// level first, as fit_to_cap); nothing when tried was already the smallest width at the lowest
// rate and level.
std::optional<GifScale> step_down(GifScale tried, std::uint64_t actual, std::uint64_t cap);

}  // namespace kalvoro
