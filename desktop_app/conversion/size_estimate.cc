#include "conversion/size_estimate.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <system_error>

#include "conversion/best_quality.h"
#include "conversion/controlled_child.h"
#include "conversion/gif_layout.h"
#include "platform/decimal_text.h"
#include "platform/file_status.h"
#include "platform/private_files.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;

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

struct SampleRun {
  std::vector<std::string> args;
  std::string path;
  ProcessResult result;
  bool refused = false;  // the control was stopping: the child was killed at its start
  std::vector<std::string> optimise_args;  // run on the sample once drawn (best mode)
  std::chrono::milliseconds time_limit{0};
};

std::string sample_filter_chain(const EstimateJob& job) {
  switch (job.quality) {
    case GifQuality::Standard:
      return build_filter_chain(job.fps, job.width, false);
    case GifQuality::High:
      // The high mode's palette from one frame in three: on 0.8 s of the natural clip 0.25 s
      // quicker, and the sample within 0.1% of the size from every frame.
      return build_filter_chain(job.fps, job.width, false) +
             ",split[s0][s1];[s0]framestep=3,palettegen[p];[s1][p]paletteuse";
    case GifQuality::Best:
      return best_sample_filter_chain(job.fps, job.width);
  }
  return build_filter_chain(job.fps, job.width, false);
}

// The sample's frames drawn as the job's mode draws them.
std::vector<std::string> sample_args(const EstimateJob& job, const EstimateSample& sample,
                                     const std::string& path) {
  return {job.ffmpeg_path,
          "-v",
          "error",
          "-y",
          "-ss",
          format_time(sample.start),
          "-t",
          format_time(sample.seconds),
          "-i",
          job.input_path,
          "-vf",
          sample_filter_chain(job),
          "-f",
          "gif",
          ffmpeg_file_argument(path)};
}

void run_child(SampleRun& run, ConversionControl& control) {
  try {
    const ChildOutcome outcome = run_controlled_child(run.args, control, run.time_limit);
    run.result = outcome.result;
    run.refused = outcome.refused;
  } catch (const std::system_error& error) {
    run.result.launch = ProcessResult::Launch::CannotStart;
    run.result.launch_error = error.what();
  }
}

bool ended_well(const SampleRun& run) {
  return !run.refused && run.result.launch == ProcessResult::Launch::Started &&
         run.result.exit_status == 0;
}

// Draws the sample, then optimises it when its mode does; a failing optimiser stands for the
// sample's failure.
void run_sample(SampleRun& run, ConversionControl& control) {
  run_child(run, control);
  if (run.optimise_args.empty() || !ended_well(run)) return;
  SampleRun optimise{run.optimise_args, run.path, {}, false, {}, run.time_limit};
  run_child(optimise, control);
  if (!ended_well(optimise)) {
    run.args = std::move(optimise.args);
    run.result = std::move(optimise.result);
    run.refused = optimise.refused;
  }
}

// Each child does no more than a conversion of the whole stretch would.
std::chrono::milliseconds time_limit_of(const EstimateJob& job) {
  return child_time_limit(job.start_time, job.stretch_seconds, job.fps, job.width);
}

// The key frames of the stretch from ffprobe's packet list, which needs no decoding; none when
// the probe fails (the samples then stay where they were planned).
std::vector<double> key_frames_of(const EstimateJob& job, ConversionControl& control) {
  const std::vector<std::string> args = {
      job.ffprobe_path, "-v", "error", "-select_streams", "v:0", "-show_entries",
      "packet=pts_time,flags", "-of", "csv=p=0", "-read_intervals",
      format_time(job.start_time) + "%+" + format_time(job.stretch_seconds), job.input_path};
  SampleRun probe{args, "", {}, false, {}, time_limit_of(job)};
  run_child(probe, control);
  if (probe.refused || probe.result.launch != ProcessResult::Launch::Started ||
      probe.result.exit_status != 0 || probe.result.std_out_dropped > 0) {
    return {};
  }
  return key_frames_in_packet_lines(probe.result.std_out);
}

std::optional<GifLayout> layout_of(const std::string& path) {
  std::ifstream in(utf8_path(path), std::ios::binary);
  if (!in) return std::nullopt;
  GifLayout layout = read_gif_layout(in, /*first_image_only=*/false);
  if (!layout.problem.empty()) return std::nullopt;
  return layout;
}

}  // namespace

long long frames_of_stretch(double stretch_seconds, double fps) {
  if (!(stretch_seconds > 0) || !(fps > 0)) return 1;
  return std::max<long long>(1, std::llround(stretch_seconds * fps));
}

std::vector<EstimateSample> plan_estimate_samples(double start_time, double stretch_seconds,
                                                  double fps,
                                                  const std::vector<double>& key_frames) {
  if (stretch_seconds <= WHOLE_UP_TO_SECONDS || !(fps > 0)) {
    return {{start_time, stretch_seconds}};
  }
  // At least two frames per sample, so that a later frame is seen.
  const double seconds = std::max(SAMPLE_SECONDS, 2.0 / fps);
  const double last_start = start_time + stretch_seconds - seconds;
  std::vector<EstimateSample> samples;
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
    if (!samples.empty() && first < samples.back().start + seconds) continue;
    samples.push_back({first, seconds});
  }
  return samples;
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

std::variant<SizeEstimate, EstimateFailure> estimate_gif_size(const EstimateJob& job,
                                                              ConversionControl& control) {
  EstimateFailure failure;
  const double fps = std::strtod(job.fps.c_str(), nullptr);
  const std::vector<EstimateSample> samples = plan_estimate_samples(
      job.start_time, job.stretch_seconds, fps, key_frames_of(job, control));

  // The samples show frames of the user's video: for the user's eyes only, the folder and each
  // sample, which the children that fill it keep as made here.
  const PrivateFolder made = make_private_folder(utf8_path(job.work_folder));
  const bool made_folder = made.made;
  std::error_code error;
  if (!made.error.empty()) {
    if (made_folder) fs::remove(utf8_path(job.work_folder), error);
    failure.error = "cannot make " + job.work_folder + ": " + made.error;
    return failure;
  }
  std::vector<SampleRun> runs(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    runs[i].path = (fs::path(job.work_folder) / ("sample-" + std::to_string(i) + ".gif")).string();
    runs[i].args = sample_args(job, samples[i], runs[i].path);
    runs[i].time_limit = time_limit_of(job);
    if (job.quality == GifQuality::Best && job.gifsicle_path) {
      runs[i].optimise_args = gifsicle_sample_args(*job.gifsicle_path, runs[i].path);
    }
    control.owns_file(runs[i].path);
    if (failure.error.empty()) {
      if (const std::error_code made_file = make_private_file(utf8_path(runs[i].path))) {
        failure.error = "cannot make " + runs[i].path + ": " + made_file.message();
      }
    }
  }
  if (made_folder) control.owns_file(job.work_folder);
  if (failure.error.empty() && control.stop_reason() == StopReason::None) {
    std::vector<std::future<void>> running;
    for (SampleRun& run : runs) {
      running.push_back(std::async(std::launch::async, [&run, &control] { run_sample(run, control); }));
    }
    for (auto& done : running) done.get();
  }

  std::vector<GifLayout> layouts;
  for (const SampleRun& run : runs) {
    if (failure.args.empty() && !failure.stopped && failure.error.empty()) {
      if (run.refused || control.stop_reason() != StopReason::None) {
        failure.stopped = true;
      } else if (run.result.launch != ProcessResult::Launch::Started ||
                 run.result.exit_status != 0) {
        failure.args = run.args;
        failure.result = run.result;
      } else if (std::optional<GifLayout> layout = layout_of(run.path)) {
        layouts.push_back(std::move(*layout));
      } else {
        failure.args = run.args;
        failure.result = run.result;
        failure.error = "the sample " + run.path + " is not a whole GIF";
      }
    }
  }
  for (const SampleRun& run : runs) fs::remove(utf8_path(run.path), error);
  if (made_folder) fs::remove(utf8_path(job.work_folder), error);
  if (failure.stopped || !failure.args.empty() || !failure.error.empty()) return failure;

  SizeEstimate estimate;
  estimate.frames = frames_of_stretch(job.stretch_seconds, fps);
  estimate.width = layouts.front().width;
  estimate.height = layouts.front().height;
  if (samples.size() == 1) {
    // The whole stretch was encoded: its size is the answer.
    const GifLayout& whole = layouts.front();
    estimate.bytes = whole.header_bytes + 1;
    for (std::size_t bytes : whole.frame_bytes) estimate.bytes += bytes;
    estimate.frames = static_cast<long long>(whole.frame_bytes.size());
    return estimate;
  }
  double header = 0, first = 0, later = 0;
  std::size_t later_frames = 0;
  for (const GifLayout& layout : layouts) {
    header += static_cast<double>(layout.header_bytes);
    first += static_cast<double>(layout.frame_bytes.front());
    for (std::size_t i = 1; i < layout.frame_bytes.size(); ++i) {
      later += static_cast<double>(layout.frame_bytes[i]);
      ++later_frames;
    }
  }
  const double count = static_cast<double>(layouts.size());
  const double per_later_frame = later_frames > 0 ? later / later_frames : first / count;
  const double total = header / count + first / count +
                       static_cast<double>(estimate.frames - 1) * per_later_frame + 1;
  estimate.bytes = static_cast<std::uint64_t>(std::llround(total));
  return estimate;
}

}  // namespace kalvoro
