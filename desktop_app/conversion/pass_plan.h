#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conversion/media.h"
#include "conversion/video_probe.h"

namespace kalvoro {

// The high mode draws in one pass while the GIF's frames (frames x width x height pixels) are
// at most this many: its palette needs the last frame before the first is drawn, so ffmpeg
// holds all of them, 4 bytes a pixel (256 MiB here). A larger GIF gets its palette in a pass of
// its own and is drawn in a second, holding a frame or two; the GIF is the same, the second
// decoding costs time (0-70% more on the bench clips).
constexpr std::uint64_t HIGH_ONE_PASS_MOST_PIXELS = std::uint64_t{1} << 26;

// One ffmpeg child of a pass, and how its standard error tells its progress.
struct PassChild {
  std::vector<std::string> args;
  double share = 1;  // its part of the pass's progress
  // Of its own part, the part told by the frames decoded ("-debug_ts" lines, given in args);
  // the rest is told by the frames written (statistics lines).
  double read_share = 0;
};

// The children of a pass of the standard or high mode, run one after the other.
struct PassPlan {
  std::vector<PassChild> children;
  std::string palette_path;  // written by the first child, read by the second; empty in one pass
};

// The pass of job (standard or high) for a source whose frame size is source. The standard
// mode is build_ffmpeg_args(job) alone, and so is the high mode up to one_pass_most_pixels, or
// when the size or the job's numbers are not known, with "-debug_ts" to tell the frames it
// decodes (it writes none before all are read). Above, the palette's pass writes it next to
// the input copy for the drawing pass.
PassPlan plan_pass(const ConversionJob& job, const std::optional<FrameSize>& source,
                   std::uint64_t one_pass_most_pixels);

}  // namespace kalvoro
