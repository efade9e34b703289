#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "conversion/best_level.h"
#include "conversion/conversion_control.h"
#include "conversion/gif_layout.h"
#include "conversion/media.h"

namespace kalvoro {

// What is estimated: a stretch of a video converted as a job would convert it.
struct EstimateJob {
  std::string ffmpeg_path;
  std::string ffprobe_path;  // to find the key frames
  std::string input_path;  // read only
  double start_time = 0;   // seconds
  double stretch_seconds = 0;
  WholeNumber fps;
  WholeNumber width;  // pixels
  GifQuality quality = GifQuality::Standard;
  std::optional<std::string> gifsicle_path;  // the best mode's optimiser, when there is one
  std::string work_folder;  // for the samples alone; made, then removed with them
  std::optional<SourceVideo> source;  // what the probe found of the picture, when anything
  int level = DEFAULT_BEST_LEVEL;  // the best mode's level (best_level.h)
};

struct SizeEstimate {
  std::uint64_t bytes = 0;
  int width = 0;
  int height = 0;
  long long frames = 0;
};

struct EstimateFailure {
  std::vector<std::string> args;  // the sample's command that failed (empty for other causes)
  ProcessResult result;
  std::string error;  // what went wrong
  bool stopped = false;  // the control asked to stop
};

// The GIF of a stretch of frames frames, told by the layouts of its samples (at least one).
// With whole, the one sample is the stretch: its own size and frame count. Otherwise the
// samples' mean header and first frame once, then frames - 1 frames at the mean of the
// samples' later frames (of their first frames when none has more), then the trailer byte.
SizeEstimate size_from_samples(const std::vector<GifLayout>& layouts, bool whole,
                               long long frames);

// Plans the samples of the job's stretch near its key frames (estimate_samples.h), encodes
// them in parallel as the job's mode draws a stretch and tells the stretch's size from theirs
// (size_from_samples). Children go through control (stop, ownership of the sample files), not
// its progress.
std::variant<SizeEstimate, EstimateFailure> estimate_gif_size(const EstimateJob& job,
                                                              ConversionControl& control);

}  // namespace kalvoro
