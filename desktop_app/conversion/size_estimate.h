#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "conversion/conversion_control.h"
#include "conversion/media.h"

namespace kalvoro {

// What is estimated: a stretch of a video converted as a job would convert it.
struct EstimateJob {
  std::string ffmpeg_path;
  std::string ffprobe_path;  // to find the key frames
  std::string input_path;  // read only
  double start_time = 0;   // seconds
  double stretch_seconds = 0;
  std::string fps;    // whole number, plain decimal
  std::string width;  // likewise
  GifQuality quality = GifQuality::Standard;
  std::optional<std::string> gifsicle_path;  // the best mode's optimiser, when there is one
  std::string work_folder;  // for the samples alone; made, then removed with them
};

// One short stretch encoded for the estimate.
struct EstimateSample {
  double start = 0;    // seconds from the start of the video
  double seconds = 0;  // its length
};

// The samples for a stretch at fps: the whole stretch when it is short, else a few short ones
// spread over it, so that a scene that changes is seen at its start, middle and end. A sample
// is drawn by decoding from the key frame before it, so one that would lie far past its key
// frame (key_frames: their times, in order; none known: every place is near one) is moved
// back towards it or on to the next one: the estimate stays quick on videos with few key
// frames.
std::vector<EstimateSample> plan_estimate_samples(double start_time, double stretch_seconds,
                                                  double fps,
                                                  const std::vector<double>& key_frames);

// The key frame times in the packet lines ffprobe prints for "-show_entries packet=pts_time,
// flags -of csv=p=0" ("1.066667,K_"), in order; other lines are passed over.
std::vector<double> key_frames_in_packet_lines(std::string_view text);

// The frames a stretch gives at fps (ffmpeg's fps filter rounds to the nearest frame).
long long frames_of_stretch(double stretch_seconds, double fps);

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

// Encodes the samples in parallel as the job's mode draws a stretch and scales the sizes of their
// frames to the whole stretch: the header and first frame once, the later frames by their mean.
// Children go through control (stop, ownership of the sample files), not its progress.
std::variant<SizeEstimate, EstimateFailure> estimate_gif_size(const EstimateJob& job,
                                                              ConversionControl& control);

}  // namespace kalvoro
