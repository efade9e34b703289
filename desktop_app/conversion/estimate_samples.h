#pragma once

#include <string_view>
#include <vector>

namespace kalvoro {

// One short stretch encoded for the estimate.
struct EstimateSample {
  double start = 0;    // seconds from the start of the video
  double seconds = 0;  // its length
};

// Where an estimate looks at a stretch.
struct EstimatePlan {
  // The one sample is the whole stretch, so its size is the answer; otherwise the samples'
  // sizes are scaled to the stretch, however few the key frames left of them.
  bool whole = false;
  std::vector<EstimateSample> samples;  // in order, never overlapping, at least one
};

// The samples for a stretch at fps: the whole stretch when it is short, else a few short ones
// spread over it, so that a scene that changes is seen at its start, middle and end. A sample
// is drawn by decoding from the key frame before it, so one that would lie far past its key
// frame (key_frames: their times, in order; none known: every place is near one) is moved
// back towards it or on to the next one: the estimate stays quick on videos with few key
// frames.
EstimatePlan plan_estimate_samples(double start_time, double stretch_seconds, double fps,
                                   const std::vector<double>& key_frames);

// The key frame times in the packet lines ffprobe prints for "-show_entries packet=pts_time,
// flags -of csv=p=0" ("1.066667,K_"), in order; other lines are passed over.
std::vector<double> key_frames_in_packet_lines(std::string_view text);

// The frames a stretch gives at fps (ffmpeg's fps filter rounds to the nearest frame), at
// least 1.
long long frames_of_stretch(double stretch_seconds, double fps);

}  // namespace kalvoro
