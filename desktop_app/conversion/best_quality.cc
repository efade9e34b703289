#include "conversion/best_quality.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "conversion/controlled_child.h"
#include "conversion/ffmpeg_progress.h"
#include "conversion/gif_join.h"
#include "conversion/media.h"
#include "platform/decimal_text.h"
#include "platform/file_status.h"
#include "platform/private_files.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;

// Figures below: 10 s 1280x720 clips (a natural-looking zoom with noise, a test pattern) at
// 640 px and 15 fps on 16 cores; the README's "Quality modes" has the whole table.
//
// Palette from 8 frames spread over the stretch: SSIM 0.864 (natural) and 0.985 (pattern)
// against 0.868 and 0.982 from every frame, in 0.8 s instead of 9.8 s on the natural clip
// (palettegen spends about 60 ms on each frame of noisy footage); 5 frames fell to 0.859.
constexpr long long PALETTE_SAMPLE_FRAMES = 8;
// A segment costs a child's start-up and a read of the raw frames before its own.
constexpr long long MIN_SEGMENT_FRAMES = 8;
// The parts of the wall time each step took (natural clip: decode 0.8 s, palette 0.8 s, segments
// 0.6 s, gifsicle 0.4 s, join 0.3 s; the pattern spends more in decoding, less on the palette).
constexpr double EXTRACT_WEIGHT = 0.35;
constexpr double PALETTE_WEIGHT = 0.20;
constexpr double DRAW_WEIGHT = 0.25;
constexpr double OPTIMISE_WEIGHT = 0.12;
constexpr double JOIN_WEIGHT = 0.08;
// With one palette, dither=none beat bayer at scales 4 and 5 on both clips (pattern SSIM 0.982
// against 0.951 and 0.901, 4% smaller; natural 0.868 against 0.867 and 0.864), and it makes each
// pixel depend on its own colour alone, so two segments draw a frame they share alike, which
// the join relies on. diff_mode=rectangle redraws only the part of a frame that changed.
constexpr const char* DRAW_FILTER = "paletteuse=dither=none:diff_mode=rectangle";

// A sample's palette is made from one frame in three, as the plan's is from a few frames: a
// 0.8 s sample of the natural clip took 0.87 s instead of 2.34 s (palettegen over 12 frames),
// at a size 0.6% smaller; the test pattern's and the noisy one's differed by less than 0.5%.
constexpr const char* SAMPLE_PALETTE_FRAMES = "framestep=6";

// The frames the fps filter gives for the stretch, 0 when the rate is not a positive number.
long long estimated_frames(const BestQualityJob& job) {
  const std::optional<double> rate = parse_decimal_text(job.fps);
  if (!rate || !(*rate > 0) || !(job.stretch_seconds > 0)) return 0;
  // Beyond this the counts only pick the segment bounds; they must not overflow.
  constexpr double MOST_FRAMES = 1e12;
  return static_cast<long long>(
      std::min(std::floor(job.stretch_seconds * *rate + 0.5), MOST_FRAMES));
}

// Paths are UTF-8 text; the names joined here are ASCII.
std::string in_folder(const std::string& folder, const std::string& name) {
  const std::u8string joined = (utf8_path(folder) / name).u8string();
  return std::string(joined.begin(), joined.end());
}

std::vector<std::string> ffmpeg_start(const BestQualityJob& job) {
  return {job.ffmpeg_path, "-nostdin", "-hide_banner", "-y"};
}

BestRunOutcome outcome(BestRunOutcome::Kind kind, std::string error = "") {
  BestRunOutcome result;
  result.kind = kind;
  result.error = std::move(error);
  return result;
}

// The state that the children of a run share across their threads.
class RunState {
 public:
  RunState(const BestPlan& plan, ConversionControl& control) : plan_(plan), control_(control) {}

  // Runs one child on the calling thread; a failure is kept for the caller.
  void run_child(const PlannedChild& child) {
    if (!child.skip_when_empty.empty() && file_is_empty(child.skip_when_empty)) {
      finish(child);
      return;
    }
    if (is_failing() || control_.stop_reason() != StopReason::None) return;
    ProgressReader reader;
    std::function<void(std::string_view)> on_error_output;
    if (child.progress_to > child.progress_from) {
      on_error_output = [&](std::string_view piece) {
        if (const std::optional<double> time = reader.feed(piece)) {
          advance(child, (*time - child.progress_from) / (child.progress_to - child.progress_from));
        }
      };
    }
    ChildOutcome ran;
    try {
      ran = run_controlled_child(child.args, children_, plan_.time_limit, on_error_output);
    } catch (...) {
      fail(nullptr, {}, std::current_exception());
      return;
    }
    if (ran.refused) return;
    ProcessResult& result = ran.result;
    if (result.launch != ProcessResult::Launch::Started || result.exit_status != 0) {
      fail(&child, std::move(result), nullptr);
      return;
    }
    if (child.decodes_the_stretch && wrote_no_frame(result)) {
      std::lock_guard lock(mutex_);
      failing_ = true;
      failure_ = outcome(BestRunOutcome::Kind::NoFrames);
      failure_->child_args = child.args;
      failure_->child_result = std::move(result);
      return;
    }
    finish(child);
  }

  // The failure of the stage that last ran, if any; a thrown one is rethrown.
  std::optional<BestRunOutcome> take_failure() {
    std::lock_guard lock(mutex_);
    if (thrown_) std::rethrow_exception(thrown_);
    return failure_;
  }

  // Marks the run failing and kills every running child (when a stage cannot go on).
  void fail(const PlannedChild* child, ProcessResult result, std::exception_ptr thrown) {
    std::set<ChildHandle> to_kill;
    {
      std::lock_guard lock(mutex_);
      if (!failing_) {
        failing_ = true;
        thrown_ = thrown;
        if (child != nullptr) {
          failure_ = outcome(BestRunOutcome::Kind::ChildFailed);
          failure_->child_args = child->args;
          failure_->child_result = std::move(result);
        }
        to_kill = running_;
      }
    }
    for (ChildHandle running : to_kill) control_.runner().kill(running);
  }

  void advance_join(double fraction) { report(plan_.join_share * fraction, nullptr, 0); }

 private:
  // ffmpeg ends well and says so when the start lies within the last frame.
  static bool wrote_no_frame(const ProcessResult& result) {
    return result.std_err.find("Output file is empty, nothing was encoded") != std::string::npos;
  }

  static bool file_is_empty(const std::string& path) {
    std::error_code error;
    const auto size = fs::file_size(utf8_path(path), error);
    return !error && size == 0;
  }

  bool is_failing() {
    std::lock_guard lock(mutex_);
    return failing_;
  }

  void advance(const PlannedChild& child, double fraction) {
    report(0, &child, std::clamp(fraction, 0.0, 1.0));
  }

  void finish(const PlannedChild& child) { report(child.share, &child, -1); }

  // Adds a finished share (fraction < 0: the child is done) or moves a running child on, and
  // reports the whole when it grew. control.progress is called under the lock so that two
  // children cannot report out of order; the control never calls back into the run.
  void report(double finished_share, const PlannedChild* child, double fraction) {
    std::lock_guard lock(mutex_);
    if (child != nullptr && fraction < 0) {
      running_fraction_.erase(child);
    } else if (child != nullptr) {
      double& known = running_fraction_[child];
      known = std::max(known, fraction);
    }
    done_share_ += finished_share;
    double whole = done_share_;
    for (const auto& [running, part] : running_fraction_) whole += running->share * part;
    whole = std::min(whole, 1.0);
    if (whole <= reported_) return;
    reported_ = whole;
    control_.progress(whole);
  }

  // The run's side of each child: the conversion's control hears of it, and once the run is
  // failing new children are refused while the running ones are killed by fail().
  class Children : public ForwardingControl {
   public:
    explicit Children(RunState& state) : ForwardingControl(state.control_), state_(state) {}
    bool child_started(ChildHandle child) override {
      const bool wanted = whole_.child_started(child);
      std::lock_guard lock(state_.mutex_);
      if (!wanted || state_.failing_) return false;
      state_.running_.insert(child);
      return true;
    }
    void child_ended(ChildHandle child) override {
      {
        std::lock_guard lock(state_.mutex_);
        state_.running_.erase(child);
      }
      whole_.child_ended(child);
    }

   private:
    RunState& state_;
  };

  const BestPlan& plan_;
  ConversionControl& control_;
  Children children_{*this};
  std::mutex mutex_;
  bool failing_ = false;                                    // GUARDED_BY(mutex_)
  std::optional<BestRunOutcome> failure_;                   // GUARDED_BY(mutex_)
  std::exception_ptr thrown_;                               // GUARDED_BY(mutex_)
  std::set<ChildHandle> running_;                           // GUARDED_BY(mutex_)
  std::map<const PlannedChild*, double> running_fraction_;  // GUARDED_BY(mutex_)
  double done_share_ = 0;                                   // GUARDED_BY(mutex_)
  double reported_ = 0;                                     // GUARDED_BY(mutex_)
};

// Runs a stage's children at once, each on a thread of its own, and waits for all of them.
void run_stage(const PlannedStage& stage, RunState& state) {
  std::vector<std::thread> threads;
  try {
    for (const PlannedChild& child : stage.children) {
      threads.emplace_back([&state, &child] { state.run_child(child); });
    }
  } catch (...) {
    state.fail(nullptr, {}, std::current_exception());
  }
  for (std::thread& thread : threads) thread.join();
}

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(utf8_path(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Joins the segments into the output; "" on success, else what went wrong.
std::string join_segments(const BestPlan& plan) {
  std::vector<std::string> contents;
  for (const BestPlan::Segment& segment : plan.segments) {
    std::optional<std::string> bytes = read_whole_file(segment.path);
    if (!bytes) return "cannot read the segment " + segment.path;
    contents.push_back(std::move(*bytes));
  }
  std::vector<GifSegment> segments;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    segments.push_back({contents[i], plan.segments[i].first_frame});
  }
  const GifJoinResult joined = join_gif_segments(segments);
  if (!joined.error.empty()) return "cannot join the segments: " + joined.error;
  const bool output_was_there = entry_exists(plan.output_path);
  std::ofstream out(utf8_path(plan.output_path), std::ios::binary | std::ios::trunc);
  out.write(joined.gif.data(), static_cast<std::streamsize>(joined.gif.size()));
  out.close();
  if (out) return "";
  if (!output_was_there) {
    std::error_code ignored;
    fs::remove(utf8_path(plan.output_path), ignored);
  }
  return "cannot write " + plan.output_path;
}

BestRunOutcome run_stages_and_join(const BestPlan& plan, ConversionControl& control) {
  RunState state(plan, control);
  if (control.stop_reason() != StopReason::None) return outcome(BestRunOutcome::Kind::Stopped);
  for (const PlannedStage& stage : plan.stages) {
    run_stage(stage, state);
    // Looked at first: a child killed for a stop looks like a failing one.
    if (control.stop_reason() != StopReason::None) return outcome(BestRunOutcome::Kind::Stopped);
    if (std::optional<BestRunOutcome> failure = state.take_failure()) return *failure;
  }
  const std::string error = join_segments(plan);
  if (!error.empty()) return outcome(BestRunOutcome::Kind::FileFailed, error);
  state.advance_join(1.0);
  return {};
}

}  // namespace

std::string best_sample_filter_chain(const std::string& fps, const std::string& width) {
  return build_filter_chain(fps, width, false) + ",format=bgra,split[s0][s1];[s0]" +
         SAMPLE_PALETTE_FRAMES + ",palettegen=stats_mode=diff[p];[s1][p]" + DRAW_FILTER;
}

std::vector<std::string> gifsicle_optimise_args(const std::string& gifsicle_path,
                                                const std::string& path) {
  return {gifsicle_path, "-O3", "--batch", path};
}

std::vector<std::string> gifsicle_sample_args(const std::string& gifsicle_path,
                                              const std::string& path) {
  // -O2 gave 0.8 s samples of the three bench clips the size -O3 gave them, in half the time
  // or less (natural 0.13 s against 0.32 s); -O1 left the test pattern's 35% larger.
  return {gifsicle_path, "-O2", "--batch", path};
}

BestPlan build_best_plan(const BestQualityJob& job) {
  BestPlan plan;
  plan.time_limit = child_time_limit(job.start_time, job.stretch_seconds, job.fps, job.width);
  plan.output_path = job.output_path;
  plan.work_folder = job.work_folder;
  const std::string frames = in_folder(job.work_folder, "frames.nut");
  const std::string palette = in_folder(job.work_folder, "palette.png");
  plan.temporary_files = {frames, palette};

  const long long frame_count = estimated_frames(job);
  const double frame_seconds = frame_count > 0 ? 1.0 / *parse_decimal_text(job.fps) : 0.0;
  const long long segments = std::clamp<long long>(
      std::min<long long>(job.parallel_children, frame_count / MIN_SEGMENT_FRAMES), 1,
      std::max(1, job.parallel_children));
  const double total_weight = EXTRACT_WEIGHT + PALETTE_WEIGHT + DRAW_WEIGHT + JOIN_WEIGHT +
                              (job.gifsicle_path ? OPTIMISE_WEIGHT : 0.0);

  // Decoded once, at the size and rate of the GIF. format=bgra makes the scaler go from the
  // source straight to the palette filters' RGB, as it does in the high mode; scaling in YUV
  // and converting afterwards cost 0.06 SSIM on the test pattern. Raw frames are the quickest
  // to read again (FFV1 took 2.7 s against 1.4 s to write the natural clip and 1.3 s to read
  // it back), at 0.9 MB a frame at 640x360.
  std::vector<std::string> extract = ffmpeg_start(job);
  extract.insert(extract.end(), {"-ss", format_time(job.start_time)});
  if (job.end_time) extract.insert(extract.end(), {"-to", format_time(*job.end_time)});
  extract.insert(extract.end(), {"-i", job.input_path, "-vf",
                                 build_filter_chain(job.fps, job.width, false) + ",format=bgra",
                                 "-c:v", "rawvideo", "-f", "nut", frames});
  plan.stages.push_back({{{extract, EXTRACT_WEIGHT / total_weight, 0.0,
                           std::max(job.stretch_seconds, 0.0), "", /*decodes_the_stretch=*/true}}});

  // stats_mode=diff weighs the moving parts, which is where a GIF spends its bytes.
  const long long step = std::max(1LL, frame_count / PALETTE_SAMPLE_FRAMES);
  std::vector<std::string> make_palette = ffmpeg_start(job);
  make_palette.insert(
      make_palette.end(),
      {"-i", frames, "-vf", "framestep=" + std::to_string(step) + ",palettegen=stats_mode=diff",
       palette});
  plan.stages.push_back({{{make_palette, PALETTE_WEIGHT / total_weight, 0.0, 0.0, ""}}});

  // Segment k owns frames [first_k, first_(k+1)) and draws one more at each end: the frame
  // before, so that its first own frame is drawn as a change instead of whole (a whole frame
  // took 7 KB more on the test pattern), and the frame after, so that ffmpeg gives its last own
  // frame the delay up to the next. The join leaves the copies out.
  PlannedStage draw;
  PlannedStage optimise;
  for (long long k = 0; k < segments; ++k) {
    const long long first = k * frame_count / segments;
    const long long next = (k + 1) * frame_count / segments;
    const bool last = k + 1 == segments;
    const std::string segment = in_folder(job.work_folder, "segment-" + std::to_string(k) + ".gif");
    const long long drawn_first = k == 0 ? first : first - 1;
    std::string trim = "trim=start_frame=" + std::to_string(drawn_first);
    if (!last) trim += ":end_frame=" + std::to_string(next + 1);
    std::vector<std::string> args = ffmpeg_start(job);
    args.insert(args.end(), {"-i", frames, "-i", palette, "-lavfi",
                             "[0:v]" + trim + "[s];[s][1:v]" + DRAW_FILTER, segment});
    // An unknown frame count leaves the one segment its whole share.
    const double part = frame_count > 0 ? static_cast<double>(next - first) / frame_count
                                        : 1.0 / static_cast<double>(segments);
    const double from = drawn_first * frame_seconds;
    const double to = last ? std::max(job.stretch_seconds, 0.0) : next * frame_seconds;
    draw.children.push_back({args, DRAW_WEIGHT / total_weight * part, from, to, ""});
    // Lossless -O3 took the joined GIF from 20.7 to 18.8 MB (natural) and 2.79 to 2.69 MB
    // (pattern); -O2 was as good on the natural clip in half the time but 0.4% larger on the
    // pattern. No lossy setting: --lossy=10 took the natural clip to 16.5 MB but SSIM 0.847,
    // below gifski's 0.854 (--lossy=30: 13.3 MB, 0.798).
    if (job.gifsicle_path) {
      optimise.children.push_back({gifsicle_optimise_args(*job.gifsicle_path, segment),
                                   OPTIMISE_WEIGHT / total_weight * part,
                                   0.0,
                                   0.0,
                                   segment});
    }
    plan.segments.push_back({segment, first});
    plan.temporary_files.push_back(segment);
  }
  plan.stages.push_back(std::move(draw));
  if (job.gifsicle_path) plan.stages.push_back(std::move(optimise));
  plan.join_share = JOIN_WEIGHT / total_weight;
  return plan;
}

BestRunOutcome run_best_plan(const BestPlan& plan, ConversionControl& control) {
  const fs::path folder = utf8_path(plan.work_folder);
  const PrivateFolder made = make_private_folder(folder);
  const bool made_folder = made.made;
  auto remove_temporary_files = [&] {
    std::error_code ignored;
    for (const std::string& file : plan.temporary_files) fs::remove(utf8_path(file), ignored);
    if (made_folder) fs::remove(folder, ignored);  // only when empty: nothing else is ours
  };
  if (!made.error.empty()) {
    remove_temporary_files();
    return outcome(BestRunOutcome::Kind::FileFailed,
                   "cannot make the work folder " + plan.work_folder + ": " + made.error);
  }
  for (const std::string& file : plan.temporary_files) control.owns_file(file);
  if (made_folder) control.owns_file(plan.work_folder);
  // The frames show the user's video: made here for the owner alone, so that the children that
  // fill them keep those bits whatever the umask.
  for (const std::string& file : plan.temporary_files) {
    if (const std::error_code error = make_private_file(utf8_path(file))) {
      remove_temporary_files();
      return outcome(BestRunOutcome::Kind::FileFailed,
                     "cannot make " + file + ": " + error.message());
    }
  }
  try {
    BestRunOutcome result = run_stages_and_join(plan, control);
    remove_temporary_files();
    return result;
  } catch (...) {
    remove_temporary_files();
    throw;
  }
}

}  // namespace kalvoro
