#include "conversion/size_estimate.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <system_error>

#include "conversion/best_quality.h"
#include "conversion/controlled_child.h"
#include "conversion/estimate_samples.h"
#include "conversion/source_corrections.h"
#include "platform/file_status.h"
#include "platform/private_files.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;

struct SampleRun {
  std::vector<std::string> args;
  std::string path;
  ProcessResult result;
  bool refused = false;  // the control was stopping: the child was killed at its start
  std::vector<std::string> optimise_args;  // run on the sample once drawn (best mode)
  std::chrono::milliseconds time_limit{0};
};

std::string mode_filter_chain(const EstimateJob& job) {
  switch (job.quality) {
    case GifQuality::Standard:
      return build_filter_chain(job.fps, job.width, false);
    case GifQuality::High:
      // The high mode's palette from one frame in three: on 0.8 s of the natural clip 0.25 s
      // quicker, and the sample within 0.1% of the size from every frame.
      return build_filter_chain(job.fps, job.width, false) +
             ",split[s0][s1];[s0]framestep=3,palettegen[p];[s1][p]paletteuse";
    case GifQuality::Best:
      return best_sample_filter_chain(job.fps, job.width, job.level);
  }
  return build_filter_chain(job.fps, job.width, false);
}

std::string sample_filter_chain(const EstimateJob& job) {
  return with_source_corrections(job.source, mode_filter_chain(job));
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

// The samples show frames of the user's video: for the user's eyes only, the folder and each
// sample, which the children that fill it keep as made here.

// The folder for the samples, made for the user alone when it is not there; false with failure
// set when it cannot be made.
bool make_sample_folder(const EstimateJob& job, bool& made, EstimateFailure& failure) {
  const PrivateFolder folder = make_private_folder(utf8_path(job.work_folder));
  made = folder.made;
  if (folder.error.empty()) return true;
  std::error_code ignored;
  if (made) fs::remove(utf8_path(job.work_folder), ignored);
  failure.error = "cannot make " + job.work_folder + ": " + folder.error;
  return false;
}

// Draws every sample at once, each on a thread of its own, into files made for the user alone;
// none when the control is stopping or such a file cannot be made (failure set).
std::vector<SampleRun> draw_samples(const EstimateJob& job, const EstimatePlan& plan,
                                    ConversionControl& control, EstimateFailure& failure) {
  std::vector<SampleRun> runs(plan.samples.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].path = (fs::path(job.work_folder) / ("sample-" + std::to_string(i) + ".gif")).string();
    runs[i].args = sample_args(job, plan.samples[i], runs[i].path);
    runs[i].time_limit = time_limit_of(job);
    if (job.quality == GifQuality::Best && job.gifsicle_path) {
      runs[i].optimise_args = gifsicle_sample_args(*job.gifsicle_path, runs[i].path, job.level);
    }
    control.owns_file(runs[i].path);
    if (failure.error.empty()) {
      if (const std::error_code made = make_private_file(utf8_path(runs[i].path))) {
        failure.error = "cannot make " + runs[i].path + ": " + made.message();
      }
    }
  }
  if (!failure.error.empty() || control.stop_reason() != StopReason::None) return runs;
  std::vector<std::future<void>> running;
  for (SampleRun& run : runs) {
    running.push_back(std::async(std::launch::async, [&run, &control] { run_sample(run, control); }));
  }
  for (auto& done : running) done.get();
  return runs;
}

// The layouts of the drawn samples, or the first failure among them.
std::variant<std::vector<GifLayout>, EstimateFailure> read_samples(
    const std::vector<SampleRun>& runs, const ConversionControl& control) {
  EstimateFailure failure;
  std::vector<GifLayout> layouts;
  for (const SampleRun& run : runs) {
    if (run.refused || control.stop_reason() != StopReason::None) {
      failure.stopped = true;
      return failure;
    }
    if (run.result.launch != ProcessResult::Launch::Started || run.result.exit_status != 0) {
      failure.args = run.args;
      failure.result = run.result;
      return failure;
    }
    std::optional<GifLayout> layout = layout_of(run.path);
    if (!layout) {
      failure.args = run.args;
      failure.result = run.result;
      failure.error = "the sample " + run.path + " is not a whole GIF";
      return failure;
    }
    layouts.push_back(std::move(*layout));
  }
  return layouts;
}

}  // namespace

SizeEstimate size_from_samples(const std::vector<GifLayout>& layouts, bool whole,
                               long long frames) {
  SizeEstimate estimate;
  estimate.width = layouts.front().width;
  estimate.height = layouts.front().height;
  if (whole) {
    const GifLayout& stretch = layouts.front();
    estimate.bytes = stretch.header_bytes + 1;
    for (std::size_t bytes : stretch.frame_bytes) estimate.bytes += bytes;
    estimate.frames = static_cast<long long>(stretch.frame_bytes.size());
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
                       static_cast<double>(frames - 1) * per_later_frame + 1;
  estimate.bytes = static_cast<std::uint64_t>(std::llround(total));
  estimate.frames = frames;
  return estimate;
}

std::variant<SizeEstimate, EstimateFailure> estimate_gif_size(const EstimateJob& job,
                                                              ConversionControl& control) {
  const double fps = static_cast<double>(job.fps.value);
  const EstimatePlan plan = plan_estimate_samples(job.start_time, job.stretch_seconds, fps,
                                                  key_frames_of(job, control));
  EstimateFailure failure;
  bool made_folder = false;
  if (!make_sample_folder(job, made_folder, failure)) return failure;
  if (made_folder) control.owns_file(job.work_folder);
  const std::vector<SampleRun> runs = draw_samples(job, plan, control, failure);
  std::variant<std::vector<GifLayout>, EstimateFailure> read =
      failure.error.empty() ? read_samples(runs, control) : failure;
  std::error_code ignored;
  for (const SampleRun& run : runs) fs::remove(utf8_path(run.path), ignored);
  if (made_folder) fs::remove(utf8_path(job.work_folder), ignored);
  if (auto* failed = std::get_if<EstimateFailure>(&read)) return std::move(*failed);
  return size_from_samples(std::get<std::vector<GifLayout>>(read), plan.whole,
                           frames_of_stretch(job.stretch_seconds, fps));
}

}  // namespace kalvoro
