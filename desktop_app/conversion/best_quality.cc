#include "conversion/best_quality.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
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
#include "conversion/source_corrections.h"
#include "platform/ascii.h"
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
// The plan knows the GIF's width alone: its frames are counted at the usual 16:9 shape. A
// segment draws at least this many pixels, so that a small job does not pay for the start-up of
// children that have little to do.
constexpr double MIN_SEGMENT_PIXELS = 4.0 * 1024 * 1024;
// A job of at most this many pixels is drawn whole by the child that decodes it, its palette
// made inside the same graph (which holds every frame until the palette is made: 64 MiB here,
// 200 MiB for a portrait video), instead of through the store of frames: at 480 px and 10 fps,
// 8 s of screen text took 0.5 s so against 1.1 to 1.5 s through the store with one segment,
// where the high mode took 0.75 s.
constexpr double ONE_CHILD_MOST_PIXELS = 16.0 * 1024 * 1024;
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

// The store of the stretch's frames: lossless H.264 (colour as RGB, alpha as grey), which keeps
// a still or slowly changing picture in a few bytes a frame as the GIF does, where raw frames
// took 5 to 410 times the GIF (bench/best_store_bench.sh). The colour's preset is the one whose
// frames decode quickest (CAVLC: a sixth of the time of the next one on the natural clip, for
// 10% more bytes); the alpha, which is one grey for most videos, takes a few bytes a frame with
// the next one against 900 with this.
constexpr const char* COLOUR_PRESET = "ultrafast";
constexpr const char* ALPHA_PRESET = "superfast";

// A sample's palette is made from one frame in three, as the plan's is from a few frames: a
// 0.8 s sample of the natural clip took 0.87 s instead of 2.34 s (palettegen over 12 frames),
// at a size 0.6% smaller; the test pattern's and the noisy one's differed by less than 0.5%.
constexpr const char* SAMPLE_PALETTE_FRAMES = "framestep=6";

// stats_mode=diff weighs the moving parts, which is where a GIF spends its bytes.
std::string palette_filter(const BestLevelRecipe& recipe) {
  std::string filter = "palettegen=stats_mode=diff";
  if (recipe.colours < 256) filter += ":max_colors=" + std::to_string(recipe.colours);
  return filter;
}

void add_lossy_option(const BestLevelRecipe& recipe, std::vector<std::string>& args) {
  if (recipe.lossy > 0) args.push_back("--lossy=" + std::to_string(recipe.lossy));
}

// The frames the fps filter gives for the stretch, 0 when the rate is not a positive number.
long long estimated_frames(const BestQualityJob& job) {
  const double rate = static_cast<double>(job.fps.value);
  if (!(rate > 0) || !(job.stretch_seconds > 0)) return 0;
  // Beyond this the counts only pick the segment bounds; they must not overflow.
  constexpr double MOST_FRAMES = 1e12;
  return static_cast<long long>(
      std::min(std::floor(job.stretch_seconds * rate + 0.5), MOST_FRAMES));
}

// Paths are UTF-8 text; the names joined here are ASCII.
std::string in_folder(const std::string& folder, const std::string& name) {
  const std::u8string joined = (utf8_path(folder) / name).u8string();
  return std::string(joined.begin(), joined.end());
}

std::vector<std::string> ffmpeg_start(const BestQualityJob& job) {
  return {job.ffmpeg_path, "-nostdin", "-hide_banner", "-y"};
}

// The width the job asks for, when it is a whole number a GIF can have; else 0.
int whole_pixels(const WholeNumber& width) {
  return width.value >= 1 && width.value <= 65535 ? static_cast<int>(width.value) : 0;
}

// The files of the plan in its work folder.
struct BestFiles {
  std::string frames;   // the stretch's frames, stored losslessly
  std::string samples;  // the frames the palette is made from
  std::string palette;
};

BestFiles best_files(const std::string& work_folder) {
  return {in_folder(work_folder, "frames.nut"), in_folder(work_folder, "samples.nut"),
          in_folder(work_folder, "palette.png")};
}

// The parts of the whole conversion the steps stand for.
class Weights {
 public:
  explicit Weights(bool optimised)
      : total_(EXTRACT_WEIGHT + PALETTE_WEIGHT + DRAW_WEIGHT + JOIN_WEIGHT +
               (optimised ? OPTIMISE_WEIGHT : 0.0)) {}
  double share(double weight) const { return weight / total_; }

 private:
  double total_;
};

// Segment k of segments owns the frames [first, next) and draws one more at each end: the frame
// before, so that its first own frame is drawn as a change instead of whole (a whole frame took
// 7 KB more on the test pattern), and the frame after, so that ffmpeg gives its last own frame
// the delay up to the next. The join leaves the copies out. The last one draws to the end.
struct SegmentBounds {
  long long first = 0;
  long long next = 0;
  long long drawn_first = 0;
  bool last = false;
};

SegmentBounds segment_bounds(long long frame_count, long long segments, long long k) {
  SegmentBounds bounds;
  bounds.first = k * frame_count / segments;
  bounds.next = (k + 1) * frame_count / segments;
  bounds.drawn_first = k == 0 ? bounds.first : bounds.first - 1;
  bounds.last = k + 1 == segments;
  return bounds;
}

// The pixels of the job's frames at the usual shape; 0 when the width or the count is unknown.
double job_pixels(const BestQualityJob& job, long long frame_count) {
  const double width = whole_pixels(job.width);
  return static_cast<double>(frame_count) * width * width * 9 / 16;
}

// As many segments as children may run at once, each with MIN_SEGMENT_FRAMES frames and
// MIN_SEGMENT_PIXELS pixels at least (an unknown size leaves the frames to decide), at least one.
long long segment_count(const BestQualityJob& job, long long frame_count) {
  long long segments = std::min<long long>(job.parallel_children, frame_count / MIN_SEGMENT_FRAMES);
  if (const double pixels = job_pixels(job, frame_count); pixels > 0) {
    segments = std::min(segments, static_cast<long long>(pixels / MIN_SEGMENT_PIXELS));
  }
  return std::clamp<long long>(segments, 1, std::max(1, job.parallel_children));
}

// The palette's samples: PALETTE_SAMPLE_FRAMES frames spread over the stretch.
std::string sample_step(long long frame_count) {
  return "framestep=" + std::to_string(std::max(1LL, frame_count / PALETTE_SAMPLE_FRAMES));
}

std::vector<std::string> stretch_input(const BestQualityJob& job) {
  std::vector<std::string> args = ffmpeg_start(job);
  args.insert(args.end(), {"-ss", format_time(job.start_time)});
  if (job.end_time) args.insert(args.end(), {"-to", format_time(*job.end_time)});
  args.insert(args.end(), {"-i", job.input_path});
  return args;
}

// The child that draws a small job whole: the frames the store would hold go straight to the
// palette filters, the palette made from the samples the store's plan would take, so that the
// pictures are the same.
PlannedChild draw_whole_child(const BestQualityJob& job, long long frame_count,
                              const std::string& palette, const std::string& output,
                              double share) {
  std::vector<std::string> args = stretch_input(job);
  args.insert(args.end(), {"-filter_complex",
                           "[0:v]" +
                               with_source_corrections(
                                   job.source, build_filter_chain(job.fps, job.width, false)) +
                               ",format=bgra,split[d][s];[s]" + sample_step(frame_count) + "," +
                               palette + "[p];[d][p]" + DRAW_FILTER,
                           output});
  return {args, share, 0.0, std::max(job.stretch_seconds, 0.0), "",
          /*decodes_the_stretch=*/true};
}

// The child that decodes the stretch once, at the size and rate of the GIF, into the store of
// its frames and the palette's samples.
PlannedChild extract_child(const BestQualityJob& job, const BestFiles& files,
                           long long frame_count, long long segments, double share) {
  std::vector<std::string> args = stretch_input(job);
  // format=bgra makes the scaler go from the source straight to the palette filters' RGB, as it
  // does in the high mode; scaling in YUV and converting afterwards cost 0.06 SSIM on the test
  // pattern. The frames keep their times, so the delays are those of the high mode; a segment's
  // seek counts from the store's first frame, whatever its time.
  const std::string graph = "[0:v]" +
                            with_source_corrections(job.source,
                                                    build_filter_chain(job.fps, job.width, false)) +
                            ",format=bgra,split=3[c][a][s];[c]format=bgr0[colour];"
                            "[a]alphaextract[alpha];[s]" +
                            sample_step(frame_count) + "[samples]";
  args.insert(args.end(), {"-filter_complex", graph});
  // The store: colour and alpha apart, both lossless, with a key frame just before each
  // segment's first frame, where its child's seek lands.
  args.insert(args.end(), {"-map", "[colour]", "-map", "[alpha]", "-c:v:0", "libx264rgb",
                           "-preset:v:0", COLOUR_PRESET, "-c:v:1", "libx264", "-pix_fmt:v:1",
                           "gray", "-preset:v:1", ALPHA_PRESET, "-qp", "0"});
  std::string key_frames;
  for (long long k = 1; k < segments; ++k) {
    key_frames += (key_frames.empty() ? "expr:" : "+") + std::string("eq(n,") +
                  std::to_string(segment_bounds(frame_count, segments, k).drawn_first - 1) + ")";
  }
  if (!key_frames.empty()) args.insert(args.end(), {"-force_key_frames", key_frames});
  args.insert(args.end(), {"-f", "nut", files.frames});
  args.insert(args.end(), {"-map", "[samples]", "-c:v", "ffv1", "-f", "nut", files.samples});
  return {args, share, 0.0, std::max(job.stretch_seconds, 0.0), "",
          /*decodes_the_stretch=*/true};
}

// The child that draws a segment: it seeks to the segment's first frame (half a frame early, so
// that the frame is the first at or after the point: the key frame before it is decoded but not
// drawn), keeps the store's times so that the delays come out as in one whole drawing, and draws
// to the frame after its own.
PlannedChild draw_child(const BestQualityJob& job, const BestFiles& files,
                        const SegmentBounds& bounds, const std::string& output, double share) {
  const double rate = static_cast<double>(job.fps.value);
  const double frame_seconds = rate > 0 ? 1.0 / rate : 0.0;
  std::vector<std::string> args = ffmpeg_start(job);
  args.push_back("-copyts");
  if (bounds.drawn_first > 0) {
    args.insert(args.end(),
                {"-ss", format_time((static_cast<double>(bounds.drawn_first) - 0.5) * frame_seconds)});
  }
  std::string graph = "[0:v:0]format=bgra[c];[c][0:v:1]alphamerge";
  if (!bounds.last) graph += ",trim=end_frame=" + std::to_string(bounds.next + 1 - bounds.drawn_first);
  graph += std::string("[s];[s][1:v]") + DRAW_FILTER;
  // A dozen frames decode quicker on one thread than it takes to start a decoder's threads
  // (0.11 s of processor against 0.17 s on the flat clip), and the segments run side by side.
  args.insert(args.end(),
              {"-threads", "1", "-i", files.frames, "-i", files.palette, "-lavfi", graph, output});
  const double from = static_cast<double>(bounds.drawn_first) * frame_seconds;
  const double to = bounds.last ? std::max(job.stretch_seconds, 0.0)
                                : static_cast<double>(bounds.next) * frame_seconds;
  return {args, share, from, to, ""};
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
  // ffmpeg ends well when the start lies within the last frame; its last statistics line
  // ("frame=    0 fps=...") counts the frames of its first output.
  static bool wrote_no_frame(const ProcessResult& result) {
    const std::size_t at = result.std_err.rfind("frame=");
    if (at == std::string::npos) return false;
    const std::size_t digits = result.std_err.find_first_not_of(' ', at + 6);
    return digits != std::string::npos && result.std_err[digits] == '0' &&
           (digits + 1 == result.std_err.size() || !is_ascii_digit(result.std_err[digits + 1]));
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

// Joins the segments into the output; "" on success, else what went wrong.
std::string join_segments(const BestPlan& plan, std::vector<std::string>& notes) {
  const bool output_was_there = entry_exists(plan.output_path);
  GifJoinResult joined = join_gif_segments(plan.segments, plan.width, plan.output_path);
  if (joined.error.empty()) {
    notes = std::move(joined.notes);
    return "";
  }
  if (!output_was_there) {
    std::error_code ignored;
    fs::remove(utf8_path(plan.output_path), ignored);
  }
  return "cannot join the segments: " + joined.error;
}

void remove_files(const std::vector<std::string>& files) {
  std::error_code ignored;
  for (const std::string& file : files) fs::remove(utf8_path(file), ignored);
}

BestRunOutcome run_stages_and_join(const BestPlan& plan, ConversionControl& control) {
  RunState state(plan, control);
  if (control.stop_reason() != StopReason::None) return outcome(BestRunOutcome::Kind::Stopped);
  for (const PlannedStage& stage : plan.stages) {
    run_stage(stage, state);
    // Looked at first: a child killed for a stop looks like a failing one.
    if (control.stop_reason() != StopReason::None) return outcome(BestRunOutcome::Kind::Stopped);
    if (std::optional<BestRunOutcome> failure = state.take_failure()) return *failure;
    remove_files(stage.then_remove);
  }
  BestRunOutcome done;
  const std::string error = join_segments(plan, done.notes);
  if (!error.empty()) return outcome(BestRunOutcome::Kind::FileFailed, error);
  state.advance_join(1.0);
  return done;
}

}  // namespace

std::string best_sample_filter_chain(const WholeNumber& fps, const WholeNumber& width,
                                     int level) {
  return build_filter_chain(fps, width, false) + ",format=bgra,split[s0][s1];[s0]" +
         SAMPLE_PALETTE_FRAMES + "," + palette_filter(best_level_recipe(level)) + "[p];[s1][p]" +
         DRAW_FILTER;
}

std::vector<std::string> gifsicle_sample_args(const std::string& gifsicle_path,
                                              const std::string& path, int level) {
  // -O2 gave 0.8 s samples of the three bench clips the size -O3 gave them, in half the time
  // or less (natural 0.13 s against 0.32 s); -O1 left the test pattern's 35% larger.
  std::vector<std::string> args = {gifsicle_path, "-O2"};
  add_lossy_option(best_level_recipe(level), args);
  args.insert(args.end(), {"--batch", path});
  return args;
}

BestPlan build_best_plan(const BestQualityJob& job) {
  BestPlan plan;
  plan.time_limit = child_time_limit(job.start_time, job.stretch_seconds, job.fps, job.width);
  plan.output_path = job.output_path;
  plan.work_folder = job.work_folder;
  plan.width = whole_pixels(job.width);
  const BestFiles files = best_files(job.work_folder);
  const BestLevelRecipe recipe = best_level_recipe(job.level);
  const Weights weights(job.gifsicle_path.has_value());

  const long long frame_count = estimated_frames(job);
  const double pixels = job_pixels(job, frame_count);
  const bool one_child = pixels > 0 && pixels <= ONE_CHILD_MOST_PIXELS;
  const long long segments = one_child ? 1 : segment_count(job, frame_count);
  if (!one_child) {
    plan.temporary_files = {files.frames, files.samples, files.palette};
    plan.stages.push_back(
        {{extract_child(job, files, frame_count, segments, weights.share(EXTRACT_WEIGHT))}, {}});
    std::vector<std::string> make_palette = ffmpeg_start(job);
    make_palette.insert(make_palette.end(),
                        {"-i", files.samples, "-vf", palette_filter(recipe), files.palette});
    plan.stages.push_back({{{make_palette, weights.share(PALETTE_WEIGHT), 0.0, 0.0, ""}}, {}});
  }

  PlannedStage draw;
  PlannedStage optimise;
  for (long long k = 0; k < segments; ++k) {
    const SegmentBounds bounds = segment_bounds(frame_count, segments, k);
    const std::string index = std::to_string(k);
    GifSegment segment{in_folder(job.work_folder, "segment-" + index + ".gif"), "",
                       bounds.first};
    // An unknown frame count leaves the one segment its whole share.
    const double part = frame_count > 0 ? static_cast<double>(bounds.next - bounds.first) /
                                              static_cast<double>(frame_count)
                                        : 1.0 / static_cast<double>(segments);
    if (one_child) {
      draw.children.push_back(draw_whole_child(
          job, frame_count, palette_filter(recipe), segment.drawn_path,
          weights.share(EXTRACT_WEIGHT + PALETTE_WEIGHT + DRAW_WEIGHT)));
    } else {
      draw.children.push_back(draw_child(job, files, bounds, segment.drawn_path,
                                         weights.share(DRAW_WEIGHT) * part));
    }
    plan.temporary_files.push_back(segment.drawn_path);
    // Lossless -O3 took the joined GIF from 20.7 to 18.8 MB (natural) and 2.79 to 2.69 MB
    // (pattern); -O2 was as good on the natural clip in half the time but 0.4% larger on the
    // pattern, and with --lossy up to 25 it grew a noisy clip by 1.4% where -O3 kept its size.
    // The drawn file is kept beside the optimised one: the join falls back to it.
    if (job.gifsicle_path) {
      segment.optimised_path = in_folder(job.work_folder, "segment-" + index + ".optimised.gif");
      std::vector<std::string> args = {*job.gifsicle_path, "-O3"};
      add_lossy_option(recipe, args);
      args.insert(args.end(), {segment.drawn_path, "-o", segment.optimised_path});
      optimise.children.push_back({std::move(args), weights.share(OPTIMISE_WEIGHT) * part, 0.0,
                                   0.0, segment.drawn_path});
      plan.temporary_files.push_back(segment.optimised_path);
    }
    plan.segments.push_back(std::move(segment));
  }
  // The segments are drawn: the frames are no longer needed while gifsicle and the join work.
  if (!one_child) draw.then_remove = {files.frames, files.samples, files.palette};
  plan.stages.push_back(std::move(draw));
  if (job.gifsicle_path) plan.stages.push_back(std::move(optimise));
  plan.join_share = weights.share(JOIN_WEIGHT);
  return plan;
}

BestRunOutcome run_best_plan(const BestPlan& plan, ConversionControl& control) {
  const fs::path folder = utf8_path(plan.work_folder);
  const PrivateFolder made = make_private_folder(folder);
  const bool made_folder = made.made;
  auto remove_temporary_files = [&] {
    remove_files(plan.temporary_files);
    std::error_code ignored;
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
