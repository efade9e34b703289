#pragma once

#include <cstdint>
#include <optional>

namespace kalvoro {

// The width and frame rate a capped conversion is drawn at.
struct GifScale {
  long long width = 0;
  long long fps = 0;
};

// The narrowest a capped GIF gets before its frame rate is lowered, and the lowest rate.
constexpr long long SMALLEST_CAPPED_WIDTH = 16;
constexpr long long LOWEST_CAPPED_FPS = 1;

// The largest width, at most the requested one and at least SMALLEST_CAPPED_WIDTH, at which a
// GIF estimated at estimated_bytes for the requested scale fits cap; only when even the
// smallest width does not fit, a lower frame rate too. A GIF's size goes with its area and
// its number of frames; a margin leaves room for the estimate's error.
GifScale fit_to_cap(GifScale requested, std::uint64_t estimated_bytes, std::uint64_t cap);

// The next, smaller scale after a GIF drawn at tried came out at actual bytes, over cap; nothing
// when tried was already the smallest width at the lowest rate.
std::optional<GifScale> step_down(GifScale tried, std::uint64_t actual, std::uint64_t cap);

}  // namespace kalvoro
