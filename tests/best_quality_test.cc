/*
 * Tests the best-quality conversion in two halves. The first compares the plans of build_best_plan
 * as plain data, without running a child. The second hands plans to run_best_plan with the real
 * ffmpeg and gifsicle, with wrappers that inspect or damage their output, and with fakes that fail
 * or sleep. A large job decodes into a store of frames, makes one palette, draws overlapping
 * segments side by side, optimises them and joins them; a small one decodes and draws in a single
 * child. RecordingControl notes what the run reports and can stop it.
 */
#include "conversion/best_quality.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conversion/gif_layout.h"
#include "conversion/media.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using kalvoro::testing::decoded_gif_frames;
using kalvoro::testing::make_test_video;
using kalvoro::testing::names_in;
using kalvoro::testing::process_state;
using kalvoro::testing::wait_until;
using kalvoro::testing::read_file;
using kalvoro::testing::ScopedTempDir;
using kalvoro::testing::write_script;
using Kind = BestRunOutcome::Kind;

// The clip, the output and the work folder have fixed names in dir, which the tests look for
// afterwards. The length is passed apart from the end, since a stretch that runs to the end of the
// clip has no end time. The default width of 1280 sends even 2 s at 10 fps through the store;
// tests that want the clip drawn whole pass a smaller one.
BestQualityJob make_job(const std::string& ffmpeg, std::optional<std::string> gifsicle,
                        const fs::path& dir, double start, std::optional<double> end,
                        double seconds, const std::string& fps, int children,
                        const std::string& width = "1280", int level = HIGHEST_BEST_LEVEL) {
  return BestQualityJob{ffmpeg,
                        std::move(gifsicle),
                        (dir / "clip.mp4").string(),
                        start,
                        end,
                        seconds,
                        whole_number_of_text(fps),
                        whole_number_of_text(width),
                        (dir / "out.gif").string(),
                        (dir / "work").string(),
                        children,
                        std::nullopt,
                        level};
}

// ---- The plan ----

// Where a segment child starts to read the store (seconds; 0 when it reads from the start)
// and how many frames it draws (none: to the end).
struct Reading {
  double seek = 0;
  std::optional<long long> frames;
};

// Relies on the order of the arguments: the filter graph is the last but one, just before the
// output file. In trim, end_frame is the number of the first frame dropped, counted from 0, so it
// equals the number of frames kept.
Reading reading_of(const PlannedChild& child) {
  Reading reading;
  const auto ss = std::find(child.args.begin(), child.args.end(), "-ss");
  if (ss != child.args.end()) reading.seek = std::stod(*(ss + 1));
  static const std::regex TRIM(R"(trim=end_frame=(\d+)\[)");
  std::smatch match;
  const std::string& graph = child.args.at(child.args.size() - 2);
  if (std::regex_search(graph, match, TRIM)) reading.frames = std::stoll(match[1]);
  return reading;
}

// The value that follows option in args ("" when it is not there).
std::string option_value(const std::vector<std::string>& args, const std::string& option) {
  // Takes the first occurrence, and gives "" as well when the option is the last argument and has
  // no value.
  const auto found = std::find(args.begin(), args.end(), option);
  return found == args.end() || found + 1 == args.end() ? "" : *(found + 1);
}

TEST(BuildBestPlan, SegmentsOwnEveryFrameOnceAndDrawOneMoreAtEachEnd) {
  ScopedTempDir dir;
  const std::string work = (dir / "work").string();
  const std::string frames = work + "/frames.nut";
  const std::string samples = work + "/samples.nut";
  const std::string palette = work + "/palette.png";
  // The expected numbers follow from frames = seconds x rate. 9 s at 15 fps is 135 frames; over 16
  // segments, segment k starts at 135k/16 rounded down: 8, 16, 25, 33 and so on. The frame step is
  // the frame count divided by 8, at least 1: 135/8 gives 16, 20/8 gives 2 and 3/8 gives 1.
  const struct {
    std::string input;
    BestQualityJob job;
    std::vector<std::string> extract_times;  // the input options before "-i"
    std::string frame_step;
    std::vector<long long> firsts;  // the first frame each segment owns
    double last_to;                 // where the last segment's "time=" ends
  } cases[] = {
      {"2 s at 10 fps with an end, 4 children: 8 frames a segment at least",
       make_job("ffmpeg", "gifsicle", dir.path(), 0.5, 2.5, 2.0, "10", 4),
       {"-ss", "0.5", "-to", "2.5"}, "framestep=2", {0, 10}, 2.0},
      {"9 s at 15 fps to the end, 16 children",
       make_job("ffmpeg", "gifsicle", dir.path(), 1.0, std::nullopt, 9.0, "15", 16),
       {"-ss", "1.0"}, "framestep=16",
       {0, 8, 16, 25, 33, 42, 50, 59, 67, 75, 84, 92, 101, 109, 118, 126}, 9.0},
      {"10 s at 15 fps without gifsicle",
       make_job("ffmpeg", std::nullopt, dir.path(), 0.0, 10.0, 10.0, "15", 3),
       {"-ss", "0.0", "-to", "10.0"}, "framestep=18", {0, 50, 100}, 10.0},
      {"fewer frames than a segment needs, too many pixels to be drawn whole",
       make_job("ffmpeg", "gifsicle", dir.path(), 2.0, 2.3, 0.3, "10", 8, "4000"),
       {"-ss", "2.0", "-to", "2.3"}, "framestep=1", {0}, 0.3},
      {"a rate that is no positive number", make_job("ffmpeg", "gifsicle", dir.path(), 0.0,
                                                     std::nullopt, 3.0, "0", 8),
       {"-ss", "0.0"}, "framestep=1", {0}, 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const BestPlan plan = build_best_plan(c.job);
    const bool optimised = c.job.gifsicle_path.has_value();
    // Extract, palette and draw, and a fourth stage only when there is a gifsicle to optimise
    // with.
    ASSERT_EQ(plan.stages.size(), optimised ? 4u : 3u);
    EXPECT_EQ(plan.output_path, c.job.output_path);
    EXPECT_EQ(plan.work_folder, work);
    EXPECT_EQ(plan.width, c.job.width.value);

    // One child decodes the stretch into the store and the palette's samples, with a key frame
    // just before each segment's first frame.
    ASSERT_EQ(plan.stages[0].children.size(), 1u);
    const PlannedChild& extract = plan.stages[0].children[0];
    EXPECT_TRUE(extract.decodes_the_stretch);
    // Four arguments come before the time options. Standing before "-i", these apply to the input,
    // so ffmpeg seeks there and does not decode from the clip's beginning.
    EXPECT_EQ(std::vector<std::string>(extract.args.begin() + 4,
                                       extract.args.begin() + 4 + c.extract_times.size()),
              c.extract_times);
    EXPECT_EQ(option_value(extract.args, "-i"), c.job.input_path);
    const std::string graph = option_value(extract.args, "-filter_complex");
    // rfind with position 0 can match only at the very start, which makes this a test of the
    // prefix.
    EXPECT_EQ(graph.rfind("[0:v]fps=" + c.job.fps.text + ",scale=" + c.job.width.text +
                              ":-1:flags=lanczos,format=bgra,",
                          0),
              0u)
        << graph;
    EXPECT_NE(graph.find(c.frame_step + "[samples]"), std::string::npos) << graph;
    // With segments starting at 0 and 10, the second one draws from frame 9 and seeks to 8.5, so a
    // key frame at 8 is the last one before that point and little is decoded in vain. That gives
    // "expr:eq(n,8)"; three segments from 0, 50 and 100 give "expr:eq(n,48)+eq(n,98)". A single
    // segment needs no option.
    std::string key_frames;
    for (std::size_t k = 1; k < c.firsts.size(); ++k) {
      key_frames += (k == 1 ? "expr:" : "+") + std::string("eq(n,") +
                    std::to_string(c.firsts[k] - 2) + ")";
    }
    EXPECT_EQ(option_value(extract.args, "-force_key_frames"), key_frames);
    EXPECT_EQ(extract.args.back(), samples);
    EXPECT_NE(std::find(extract.args.begin(), extract.args.end(), frames), extract.args.end());
    EXPECT_EQ(extract.progress_from, 0.0);
    EXPECT_EQ(extract.progress_to, c.job.stretch_seconds);

    ASSERT_EQ(plan.stages[1].children.size(), 1u);
    // The palette is made from the samples of the whole stretch before a segment is drawn. All
    // segments then share it, so the colours do not change where two of them meet.
    EXPECT_EQ(plan.stages[1].children[0].args,
              (std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-y", "-i", samples,
                                        "-vf", "palettegen=stats_mode=diff", palette}));

    const std::vector<PlannedChild>& draw = plan.stages[2].children;
    ASSERT_EQ(draw.size(), c.firsts.size());
    ASSERT_EQ(plan.segments.size(), c.firsts.size());
    // The drawing children all read the store and the palette, so these can go only when the whole
    // stage has ended.
    EXPECT_EQ(plan.stages[2].then_remove, (std::vector<std::string>{frames, samples, palette}));
    // Compared as an ordered list: the three shared files first, then for each segment the drawn
    // file and, with gifsicle, the optimised one.
    std::vector<std::string> expected_temporaries = {frames, samples, palette};
    // A rate of 0 has no frame length. Taking it as 0 avoids the division, and the only segment
    // then starts at time 0 anyway.
    const double frame_seconds = c.job.fps.value == 0 ? 0.0 : 1.0 / static_cast<double>(c.job.fps.value);
    for (std::size_t k = 0; k < draw.size(); ++k) {
      SCOPED_TRACE("segment " + std::to_string(k));
      const std::string segment = work + "/segment-" + std::to_string(k) + ".gif";
      const std::string optimised_segment = work + "/segment-" + std::to_string(k) + ".optimised.gif";
      const bool last = k + 1 == draw.size();
      // Each segment but the first also draws the last frame of the one before it. With starts 0
      // and 10 the second segment draws from frame 9.
      const long long drawn_first = k == 0 ? 0 : c.firsts[k] - 1;
      EXPECT_EQ(plan.segments[k].drawn_path, segment);
      EXPECT_EQ(plan.segments[k].first_frame, c.firsts[k]);
      EXPECT_EQ(draw[k].args.back(), segment);
      EXPECT_EQ(option_value(draw[k].args, "-i"), frames);
      // It seeks to half a frame before its first, and draws up to the frame after its own.
      const Reading reading = reading_of(draw[k]);
      // For a first drawn frame of 9 at 10 fps this is 8.5 x 0.1 = 0.85 s. Aiming between two
      // frames keeps a rounding error in the time from picking the wrong one.
      EXPECT_NEAR(reading.seek, k == 0 ? 0.0 : (drawn_first - 0.5) * frame_seconds, 1e-9);
      if (last) {
        EXPECT_FALSE(reading.frames);
      } else {
        // One frame past its own: for starts 0, 50 and 100, segment 1 draws frames 49 to 100,
        // which is 100 + 1 - 49 = 52 frames.
        EXPECT_EQ(reading.frames, c.firsts[k + 1] + 1 - drawn_first);
      }
      EXPECT_NE(draw[k].args.at(draw[k].args.size() - 2).find(
                    "[s];[s][1:v]paletteuse=dither=none:diff_mode=rectangle"),
                std::string::npos);
      // Progress is measured on the stretch's own clock, not from the segment's start, so the
      // second segment of the first case runs from 0.9 s to 2.0 s.
      EXPECT_DOUBLE_EQ(draw[k].progress_from, drawn_first * frame_seconds);
      EXPECT_DOUBLE_EQ(draw[k].progress_to,
                       last ? c.last_to : static_cast<double>(c.firsts[k + 1]) * frame_seconds);
      EXPECT_EQ(draw[k].skip_when_empty, "");
      expected_temporaries.push_back(segment);
      if (optimised) {
        const PlannedChild& optimise = plan.stages[3].children.at(k);
        EXPECT_EQ(optimise.args, (std::vector<std::string>{"gifsicle", "-O3", segment, "-o",
                                                           optimised_segment}));
        // The optimiser names the drawn segment it reads; the drawing children above name no file.
        EXPECT_EQ(optimise.skip_when_empty, segment);
        EXPECT_EQ(plan.segments[k].optimised_path, optimised_segment);
        expected_temporaries.push_back(optimised_segment);
      } else {
        EXPECT_EQ(plan.segments[k].optimised_path, "");
      }
    }
    EXPECT_EQ(plan.temporary_files, expected_temporaries);

    // The shares are parts of the whole run's progress. Together with the join they must add up to
    // 1, or the progress would stop short of 1 or run past it.
    double shares = plan.join_share;
    for (const PlannedStage& stage : plan.stages) {
      for (const PlannedChild& child : stage.children) {
        EXPECT_GT(child.share, 0.0);
        shares += child.share;
      }
    }
    EXPECT_NEAR(shares, 1.0, 1e-9);
  }
}

TEST(BuildBestPlan, SmallJobsTakeFewerChildren) {
  ScopedTempDir dir;
  const std::string work = (dir / "work").string();
  // The number of segments is the smallest that three limits allow: the children permitted, the
  // frames and the pixels. At 640x360, the 150 frames of the third case hold 34,560,000 pixels,
  // enough for 8 segments of 4 Mi (4,194,304). The 20 frames at 1280 px allow only 20/8 = 2, and
  // the 1800 frames of the long case reach the 15 children permitted.
  const struct {
    std::string input;
    BestQualityJob job;
    std::size_t segments;
    bool whole;  // drawn whole by the child that decodes it
  } cases[] = {
      {"8 s at 480 px and 10 fps",
       make_job("ffmpeg", "gifsicle", dir.path(), 1.0, 9.0, 8.0, "10", 15, "480"), 1, true},
      {"2 s at 640 px and 15 fps",
       make_job("ffmpeg", "gifsicle", dir.path(), 0.0, 2.0, 2.0, "15", 15, "640"), 1, true},
      // 4 Mi pixels a segment at least.
      {"10 s at 640 px and 15 fps",
       make_job("ffmpeg", "gifsicle", dir.path(), 3.0, 13.0, 10.0, "15", 15, "640"), 8, false},
      // 8 frames a segment at least.
      {"2 s at 1280 px and 10 fps",
       make_job("ffmpeg", "gifsicle", dir.path(), 0.0, 2.0, 2.0, "10", 15, "1280"), 2, false},
      {"60 s at 1280 px and 30 fps",
       make_job("ffmpeg", "gifsicle", dir.path(), 0.0, 60.0, 60.0, "30", 15, "1280"), 15, false},
      {"a width that is no number",
       make_job("ffmpeg", "gifsicle", dir.path(), 0.0, 2.0, 2.0, "10", 15, "wide"), 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const BestPlan plan = build_best_plan(c.job);
    EXPECT_EQ(plan.segments.size(), c.segments);
    ASSERT_EQ(plan.stages.size(), c.whole ? 2u : 4u);
    if (!c.whole) continue;
    // One child decodes, makes the palette from the frames the store's plan would sample and
    // draws; one gifsicle optimises; the join takes the one segment.
    ASSERT_EQ(plan.stages[0].children.size(), 1u);
    const PlannedChild& draw = plan.stages[0].children[0];
    EXPECT_TRUE(draw.decodes_the_stretch);
    EXPECT_EQ(option_value(draw.args, "-ss"), format_time(c.job.start_time));
    EXPECT_EQ(option_value(draw.args, "-to"), format_time(*c.job.end_time));
    // 8 s at 10 fps is 80 frames and a step of 10; 2 s at 15 fps is 30 frames and a step of 3.
    const long long frames = c.job.fps.value * static_cast<long long>(c.job.stretch_seconds);
    // The frames are split in two: one branch is sampled for the palette, the other waits to be
    // drawn with it. palettegen gives its palette only when its input ends, so ffmpeg holds the
    // waiting frames in memory until then, and the cost grows with the pixels of the stretch.
    EXPECT_EQ(option_value(draw.args, "-filter_complex"),
              "[0:v]fps=" + c.job.fps.text + ",scale=" + c.job.width.text +
                  ":-1:flags=lanczos,format=bgra,split[d][s];[s]framestep=" +
                  std::to_string(frames / 8) +
                  ",palettegen=stats_mode=diff[p];[d][p]paletteuse=dither=none:diff_mode=rectangle");
    EXPECT_EQ(draw.args.back(), work + "/segment-0.gif");
    EXPECT_DOUBLE_EQ(draw.progress_to, c.job.stretch_seconds);
    EXPECT_EQ(plan.stages[1].children.at(0).args,
              (std::vector<std::string>{"gifsicle", "-O3", work + "/segment-0.gif", "-o",
                                        work + "/segment-0.optimised.gif"}));
    // No store, samples or palette file appears here, as all three stay inside the one child.
    EXPECT_EQ(plan.temporary_files, (std::vector<std::string>{work + "/segment-0.gif",
                                                              work + "/segment-0.optimised.gif"}));
    double shares = plan.join_share;
    for (const PlannedStage& stage : plan.stages) {
      for (const PlannedChild& child : stage.children) shares += child.share;
    }
    EXPECT_NEAR(shares, 1.0, 1e-9);
  }
}

// ---- Running a plan ----

// A control that records what the run tells it and stops as the conversion queue does: it marks
// the conversion and kills every child it knows.
class RecordingControl : public ConversionControl {
 public:
  // The stop reason is tested and the child added under one lock, so a cancel either finds the
  // child in the set and kills it or is noticed here. A refused child is counted in started_ but
  // not added; the run has to end it because of the false returned.
  bool child_started(ChildHandle child) override {
    std::lock_guard lock(mutex_);
    ++started_;
    if (refuse_child_ && started_ == *refuse_child_) stop_ = StopReason::Cancelled;
    if (stop_ != StopReason::None) return false;
    children_.insert(child);
    return true;
  }
  void child_ended(ChildHandle child) override {
    std::lock_guard lock(mutex_);
    // Taken out as soon as the end is reported, so that a later cancel() does not signal a handle
    // whose child is gone.
    children_.erase(child);
    ++ended_;
    if (stop_after_ended_ && ended_ == *stop_after_ended_) stop_ = StopReason::Cancelled;
  }
  StopReason stop_reason() const override {
    std::lock_guard lock(mutex_);
    return stop_;
  }
  void owns_file(const std::string& path) override {
    std::lock_guard lock(mutex_);
    owned_.push_back(path);
  }
  void progress(double fraction) override {
    std::lock_guard lock(mutex_);
    progress_.push_back(fraction);
  }

  void cancel() {
    std::lock_guard lock(mutex_);
    // The reason is set before the children are killed, under the same lock. When the run sees
    // them die it can already tell a cancel from children that failed by themselves.
    stop_ = StopReason::Cancelled;
    for (ChildHandle child : children_) kill_child(child);
  }
  // The n-th child to start is refused, as one that starts just after a cancel.
  void refuse_child(int n) { refuse_child_ = n; }
  // Stops once n children have ended (between stages when the n-th ends a stage).
  void stop_after_ended(int n) { stop_after_ended_ = n; }

  int started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::vector<std::string> owned() const {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  std::vector<double> progress_values() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }

 private:
  // Mutable so that the const getters can lock it; the callbacks may come from other threads than
  // the test's.
  mutable std::mutex mutex_;
  StopReason stop_ = StopReason::None;  // GUARDED_BY(mutex_)
  std::set<ChildHandle> children_;      // GUARDED_BY(mutex_)
  std::vector<std::string> owned_;      // GUARDED_BY(mutex_)
  std::vector<double> progress_;        // GUARDED_BY(mutex_)
  int started_ = 0;                     // GUARDED_BY(mutex_)
  int ended_ = 0;                       // GUARDED_BY(mutex_)
  // These two are set before the run starts and only read afterwards, which is why their setters
  // take no lock.
  std::optional<int> refuse_child_;
  std::optional<int> stop_after_ended_;
};

// Also the number of starts to expect from a run in which no child is skipped or refused.
std::size_t children_in(const BestPlan& plan) {
  std::size_t count = 0;
  for (const PlannedStage& stage : plan.stages) count += stage.children.size();
  return count;
}

// The pts and the duration of each frame.
std::vector<std::string> timing_of(const fs::path& gif) {
  std::vector<std::string> timing;
  for (const std::string& frame : decoded_gif_frames(gif)) {
    // Drops what follows the last ", ", so that frames are compared by their times alone: the two
    // modes draw different pictures.
    timing.push_back(frame.substr(0, frame.rfind(", ")));
  }
  return timing;
}

TEST(RunBestPlan, RealToolsGiveTheFramesAndDelaysOfTheHighModeInASmallerGif) {
  ScopedTempDir dir;
  make_test_video(dir / "clip.mp4", 3.0, "320x240", 25);
  const struct {
    std::string input;
    double start;
    std::optional<double> end;
    double seconds;
    std::string fps;
    bool optimised;
    std::string width;  // 1280 px goes through the store of frames, 160 px is drawn whole
  } cases[] = {
      {"0.5 to 2.5 at 10 fps", 0.5, 2.5, 2.0, "10", true, "1280"},
      {"1 to the end at 12 fps", 1.0, std::nullopt, 2.0, "12", true, "1280"},
      {"0.5 to 2.5 at 10 fps without gifsicle", 0.5, 2.5, 2.0, "10", false, "1280"},
      {"0.5 to 2.5 at 10 fps, drawn whole", 0.5, 2.5, 2.0, "10", true, "160"},
      {"1 to the end at 12 fps, drawn whole without gifsicle", 1.0, std::nullopt, 2.0, "12",
       false, "160"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string high = (dir / "high.gif").string();
    // The reference: the same stretch, rate and width, made by one ffmpeg call in the high mode.
    const ProcessResult made = run_process(build_ffmpeg_args(ConversionJob{
        "ffmpeg", (dir / "clip.mp4").string(), high, c.start, c.end, whole_number_of_text(c.fps), whole_number_of_text(c.width), c.seconds,
        GifQuality::High}));
    ASSERT_EQ(made.exit_status, 0) << made.std_err;

    const BestPlan plan =
        build_best_plan(make_job("ffmpeg", c.optimised ? std::optional<std::string>("gifsicle")
                                                       : std::nullopt,
                                 dir.path(), c.start, c.end, c.seconds, c.fps, 4, c.width));
    RecordingControl control;
    const BestRunOutcome outcome = run_best_plan(plan, control);
    ASSERT_EQ(outcome.kind, Kind::Done) << outcome.error << outcome.child_result.std_err;

    EXPECT_EQ(why_not_a_gif(dir / "out.gif"), "");
    const std::vector<std::string> timing = timing_of(dir / "out.gif");
    // For example 10 fps x 2.0 s = 20 frames.
    EXPECT_EQ(timing.size(), static_cast<std::size_t>(std::stoi(c.fps) * c.seconds));
    // A frame lost or doubled where two segments meet, or a delay changed by the join, would show
    // here.
    EXPECT_EQ(timing, timing_of(high));
    EXPECT_LT(fs::file_size(dir / "out.gif"), fs::file_size(high));

    EXPECT_FALSE(fs::exists(dir / "work"));
    EXPECT_EQ(control.started(), static_cast<int>(children_in(plan)));
    EXPECT_EQ(control.ended(), control.started());
    // The run must announce each temporary file in the plan's order and the folder that holds them
    // last.
    std::vector<std::string> owned = plan.temporary_files;
    owned.push_back(plan.work_folder);
    EXPECT_EQ(control.owned(), owned);
    const std::vector<double> progress = control.progress_values();
    ASSERT_GE(progress.size(), 4u);
    // Children of one stage report side by side, yet the total may never go back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.front(), 0.0);
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    // Removed so that the next round cannot pass on the GIF of this one.
    fs::remove(dir / "out.gif");
  }
}

// The md5 of the RGB picture the GIF shows at each hundredth of a second.
std::vector<std::string> pictures_by_hundredth(const fs::path& gif) {
  // GIF delays are whole hundredths of a second, so at 100 fps each frame is repeated for exactly
  // its delay. Two GIFs that show the same thing compare equal even if one of them merges equal
  // frames.
  const ProcessResult pictures =
      run_process({"ffmpeg", "-v", "error", "-i", gif.string(), "-vf", "fps=100", "-pix_fmt",
                   "rgb24", "-f", "framemd5", "-"});
  EXPECT_EQ(pictures.exit_status, 0) << pictures.std_err;
  std::vector<std::string> md5s;
  std::istringstream lines(pictures.std_out);
  for (std::string line; std::getline(lines, line);) {
    // Lines that open with "#" are the header of framemd5; in the others the hash follows the last
    // comma.
    if (!line.empty() && line[0] != '#') md5s.push_back(line.substr(line.rfind(',') + 1));
  }
  return md5s;
}

TEST(RunBestPlan, LowerLevelsNeverGiveLargerGifsAndTheHighestKeepsTheDrawnPictures) {
  ScopedTempDir dir;
  const struct {
    std::string input;
    std::string source;  // lavfi
  } clips[] = {
      {"test pattern", "testsrc=size=320x240:rate=25:duration=3"},
      {"noisy gradient",
       "gradients=size=320x240:rate=25:duration=3:speed=0.05:seed=7,noise=alls=30:allf=t"},
  };
  const struct {
    std::string width;
    std::vector<int> levels;  // from the highest down
  } scales[] = {
      {"160", {HIGHEST_BEST_LEVEL, 90, 80, 60, 40, 20, LOWEST_BEST_LEVEL}},  // drawn whole
      {"1280", {HIGHEST_BEST_LEVEL, 50, LOWEST_BEST_LEVEL}},  // through the store, 2 segments
  };
  for (const auto& clip : clips) {
    // "-qp 0" makes x264 lossless, so the noise reaches the GIF as it was generated.
    const ProcessResult made =
        run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", clip.source, "-c:v",
                     "libx264", "-qp", "0", (dir / "clip.mp4").string()});
    ASSERT_EQ(made.exit_status, 0) << made.std_err;
    for (const auto& [width, levels] : scales) {
      SCOPED_TRACE(clip.input + " at " + width + " px");
      RecordingControl control;
      // A first run without gifsicle gives the pictures as drawn, to which those of the optimised
      // GIFs are compared.
      ASSERT_EQ(run_best_plan(build_best_plan(make_job("ffmpeg", std::nullopt, dir.path(), 0.5,
                                                       2.5, 2.0, "10", 4, width)),
                              control)
                    .kind,
                Kind::Done);
      const std::vector<std::string> drawn = pictures_by_hundredth(dir / "out.gif");
      // 2 s make 200 hundredths; the margin allows for a few that the rate filter leaves out at
      // the end.
      ASSERT_GE(drawn.size(), 190u);
      std::uintmax_t highest_level_bytes = 0;
      // The size at the level before. The lists must begin with the highest level, as that round
      // alone makes no comparison with it.
      std::uintmax_t larger_level_bytes = 0;
      for (const int level : levels) {
        SCOPED_TRACE("level " + std::to_string(level));
        const BestRunOutcome outcome = run_best_plan(
            build_best_plan(make_job("ffmpeg", "gifsicle", dir.path(), 0.5, 2.5, 2.0, "10", 4,
                                     width, level)),
            control);
        ASSERT_EQ(outcome.kind, Kind::Done) << outcome.error << outcome.child_result.std_err;
        // A note tells that a segment was joined as drawn, and the sizes would then say nothing of
        // the level. front() is evaluated only when the check fails, thus never on an empty list.
        EXPECT_TRUE(outcome.notes.empty()) << outcome.notes.front();
        const std::uintmax_t bytes = fs::file_size(dir / "out.gif");
        if (level == HIGHEST_BEST_LEVEL) {
          // At the highest level the optimiser may change how frames are stored but not what is
          // seen.
          EXPECT_EQ(pictures_by_hundredth(dir / "out.gif"), drawn);
          highest_level_bytes = bytes;
        } else {
          // Equal sizes are allowed between neighbouring levels; only the lowest must be strictly
          // smaller than the highest.
          EXPECT_LE(bytes, larger_level_bytes);
        }
        larger_level_bytes = bytes;
      }
      // The lowest level gives up pictures for bytes.
      EXPECT_LT(larger_level_bytes, highest_level_bytes);
      EXPECT_NE(pictures_by_hundredth(dir / "out.gif"), drawn);
    }
  }
}

// The raw frames, the palette and the segments show the user's video: under Debian's umask,
// whatever the real tools make of them (run behind wrappers that look when each is done), no
// other user may open them; the GIF is made as the user's other files are.
TEST(RunBestPlan, WorkFilesAreTheOwnersAloneWhateverTheUmask) {
  ScopedTempDir dir;
  make_test_video(dir / "clip.mp4", 2.0, "160x120", 25);
  const fs::path modes = dir / "modes";
  for (const char* tool : {"ffmpeg", "gifsicle"}) {
    // The loop leaves the last argument, the output file, in $last. The tool's status is saved at
    // once, as the commands after it would overwrite $?, and is passed on so that the run sees the
    // tool's own result. stat adds two lines for each child: the file, then its folder.
    write_script(dir / tool, std::string(tool) + " \"$@\"\nstatus=$?\nfor last; do :; done\n"
                                 "stat -c '%a %n' \"$last\" \"$(dirname \"$last\")\" >> '" +
                                 modes.string() + "'\nexit $status\n");
  }
  const BestPlan plan = build_best_plan(make_job((dir / "ffmpeg").string(),
                                                 (dir / "gifsicle").string(), dir.path(), 0.0,
                                                 2.0, 2.0, "10", 4));
  RecordingControl control;
  // Children inherit the umask, so it has to be set before the run starts them.
  const mode_t previous = ::umask(022);
  const BestRunOutcome outcome = run_best_plan(plan, control);
  ::umask(previous);
  ASSERT_EQ(outcome.kind, Kind::Done) << outcome.error << outcome.child_result.std_err;

  const std::vector<std::string> seen = testing::lines_of(read_file(modes));
  ASSERT_EQ(seen.size(), 2 * children_in(plan)) << read_file(modes);
  for (std::size_t i = 0; i < seen.size(); i += 2) {
    EXPECT_TRUE(seen[i].starts_with("600 " + (dir / "work").string() + "/")) << seen[i];
    EXPECT_EQ(seen[i + 1], "700 " + (dir / "work").string());
  }
  // The usual result for a new file under this umask: 0666 without the bits of 022.
  EXPECT_EQ(fs::status(dir / "out.gif").permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(dir / "work"));
}

// ---- What each mode shows, moment by moment ----

// What a GIF shows in each hundredth of a second, as small grey pictures (16x12).
std::vector<std::string> hundredths(const fs::path& gif) {
  // Scaling by area averages the pixels, so the dither and palette differences between modes
  // mostly even out while a moved object still shows.
  const ProcessResult pictures = run_process(
      {"ffmpeg", "-v", "error", "-i", gif.string(), "-vf",
       "fps=100,scale=16:12:flags=area,format=gray", "-f", "rawvideo", "-"});
  EXPECT_EQ(pictures.exit_status, 0) << pictures.std_err;
  std::vector<std::string> shown;
  // One grey picture is 16 x 12 = 192 bytes; an incomplete one at the end is left out.
  for (std::size_t at = 0; at + 192 <= pictures.std_out.size(); at += 192) {
    shown.push_back(pictures.std_out.substr(at, 192));
  }
  return shown;
}

// The mean difference of two grey pictures, 0 to 255.
double difference(const std::string& a, const std::string& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The bytes go through unsigned char first, because a grey of 200 in a signed char would read
    // as -56. Both pictures must have the same size and not be empty.
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) -
                    static_cast<int>(static_cast<unsigned char>(b[i])));
  }
  return sum / static_cast<double>(a.size());
}

// The GIF's length in hundredths of a second: its frames' delays added up.
long long gif_length(const fs::path& gif) {
  long long length = 0;
  for (const std::string& frame : decoded_gif_frames(gif)) {
    const std::size_t first = frame.find(", "), second = frame.rfind(", ");
    // The delay stands between the first and the last ", " of the frame's line.
    length += std::stoll(frame.substr(first + 2, second - first - 2));
  }
  return length;
}

TEST(EveryMode, ShowsEachMomentOfTheStretchWhenTheHighModeDoes) {
  // A white square on black at 15 fps, stored losslessly so that still frames are equal; it
  // jumps 40 px a frame when it moves (which the small pictures tell apart from a still one).
  const std::string moving = "mod(n*40,280)";
  // In each expression n is the clip's frame. mod(n*40,280) walks the square through 0, 40, ...
  // 240 and repeats after 7 frames. At 15 fps, 30 frames are the first 2 s. In the fourth case
  // n-gte(n,22) is 21 for both frame 21 and frame 22, which makes the one still frame.
  const struct {
    std::string input;
    std::string x;  // the square's place, frame n
    int rate;       // the clip's frames a second
    double start, end;
  } cases[] = {
      {"still", "100", 15, 0.5, 2.5},
      {"still then moving", "if(lt(n,30),100," + moving + ")", 15, 0.0, 4.0},
      {"moving then still", "if(lt(n,30)," + moving + ",120)", 15, 0.4, 4.0},
      {"one still frame mid-motion", "mod((n-gte(n,22))*40,280)", 15, 0.2, 3.0},
      // The first frame after the start comes so late that the GIF's frames are numbered from 1.
      {"moving, 25 fps from 0.005 s", moving, 25, 0.005, 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ScopedTempDir dir;
    const std::string clip = (dir / "clip.mp4").string();
    const ProcessResult made = run_process(
        {"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
         "color=black:s=320x240:r=" + std::to_string(c.rate) + ":d=4[b];color=white:s=40x40:r=" +
             std::to_string(c.rate) + ":d=4[w];"
         "[b][w]overlay=x='" + c.x + "':y=100",
         "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p", clip});
    ASSERT_EQ(made.exit_status, 0) << made.std_err;
    const double seconds = c.end - c.start;
    std::map<std::string, fs::path> gifs;
    for (const auto& [name, quality] : {std::pair{"standard", GifQuality::Standard},
                                        std::pair{"high", GifQuality::High}}) {
      gifs[name] = dir / (std::string(name) + ".gif");
      const ProcessResult result = run_process(build_ffmpeg_args(ConversionJob{
          "ffmpeg", clip, gifs[name].string(), c.start, c.end, whole_number(15), whole_number(160), seconds, quality}));
      ASSERT_EQ(result.exit_status, 0) << result.std_err;
    }
    // This GIF is 1280 px wide and the other two 160, which does not matter as all are compared at
    // 16x12.
    gifs["best"] = dir / "out.gif";
    RecordingControl control;
    const BestRunOutcome outcome = run_best_plan(
        build_best_plan(make_job("ffmpeg", "gifsicle", dir.path(), c.start, c.end, seconds, "15", 4)),
        control);
    ASSERT_EQ(outcome.kind, Kind::Done) << outcome.error << outcome.child_result.std_err;

    const std::vector<std::string> high = hundredths(gifs["high"]);
    // 7 hundredths is one frame at 15 fps, 100/15 = 6.67, rounded up.
    ASSERT_NEAR(static_cast<double>(gif_length(gifs["high"])), seconds * 100, 7);
    for (const std::string mode : {"standard", "best"}) {
      SCOPED_TRACE(mode);
      EXPECT_NEAR(gif_length(gifs[mode]), gif_length(gifs["high"]), 7);
      const std::vector<std::string> shown = hundredths(gifs[mode]);
      ASSERT_NEAR(static_cast<double>(shown.size()), static_cast<double>(high.size()), 7);
      int wrong = 0;
      for (std::size_t t = 0; t < std::min(shown.size(), high.size()); ++t) {
        // What high shows then, or a hundredth before or after.
        double closest = 255;
        // At 0 the start stays 0, since t - 1 would wrap round to a huge unsigned number. The
        // neighbours count because delays of 6.67 are stored as whole hundredths, and two modes
        // may round the same change differently.
        for (std::size_t u = t == 0 ? 0 : t - 1; u <= t + 1 && u < high.size(); ++u) {
          closest = std::min(closest, difference(shown[t], high[u]));
        }
        // The square covers 1600 of 76800 pixels, so a jump to a place it did not cover changes
        // the mean by about 2 x 255/48 = 10.6, well over 6. Each wrong moment is counted, but only
        // the first three are reported.
        if (closest > 6 && ++wrong <= 3) {
          ADD_FAILURE() << "at " << t << " hundredths the picture differs by " << closest;
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

TEST(RunBestPlan, DamagedSegmentsGiveWayToTheDrawnOnesOrFailTheRunClearly) {
  ScopedTempDir dir;
  make_test_video(dir / "clip.mp4", 3.0, "320x240", 25);
  // Wrappers that run the real tool, then damage what it wrote for segment 1.
  const std::string damage_middle =
      "size=$(stat -c %s \"$out\"); head -c 64 /dev/zero | tr '\\0' '\\377' | "
      "dd of=\"$out\" bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null\n";
  // In a GIF, the 6 bytes of the signature are followed by the screen's width and height, two
  // bytes each. Four bytes of 0xFF from offset 6 therefore claim 65535x65535.
  const std::string claim_huge_screen =
      "printf '\\377\\377\\377\\377' | dd of=\"$out\" bs=1 seek=6 conv=notrunc 2>/dev/null\n";
  // The script takes its last argument as the output file, runs the real tool and passes a failure
  // on. Only the named segment is then damaged. The damage in the middle overwrites 64 bytes and
  // keeps the file's length and header, so it shows only when the image data is decoded.
  const auto wrapper = [&](const std::string& name, const std::string& tool,
                           const std::string& segment, const std::string& damage) {
    write_script(dir / name, "for out; do :; done\n" + tool + " \"$@\" || exit $?\n" +
                                 "case \"$out\" in */" + segment + ") " + damage + ";; esac\n");
    return (dir / name).string();
  };
  const struct {
    std::string input;
    std::string ffmpeg, gifsicle;
    Kind kind;
    std::string said;  // in the note (Done) or the error (FileFailed)
  } cases[] = {
      {"gifsicle damages the image data", "ffmpeg",
       wrapper("gifsicle-damage", "gifsicle", "segment-1.optimised.gif", damage_middle),
       Kind::Done, "segment 1 is joined as drawn"},
      {"gifsicle claims a 65535x65535 screen", "ffmpeg",
       wrapper("gifsicle-huge", "gifsicle", "segment-1.optimised.gif", claim_huge_screen),
       Kind::Done, "it has a screen of 65535x65535, not 1280x960"},
      // Without gifsicle, which would try to hold such a screen.
      {"ffmpeg claims a 65535x65535 screen",
       wrapper("ffmpeg-huge", "ffmpeg", "segment-1.gif", claim_huge_screen), "",
       Kind::FileFailed, "segment 1 as drawn has a screen of 65535x65535, not 1280x960"},
      {"ffmpeg damages the image data",
       wrapper("ffmpeg-damage", "ffmpeg", "segment-1.gif", damage_middle), "",
       Kind::FileFailed, "cannot join the segments: segment 1 as drawn"},
  };
  // What the plan shows with the tools as they are.
  {
    RecordingControl control;
    ASSERT_EQ(run_best_plan(build_best_plan(make_job("ffmpeg", "gifsicle", dir.path(), 0.0, 3.0,
                                                     3.0, "10", 3)),
                            control)
                  .kind,
              Kind::Done);
  }
  const std::vector<std::string> undamaged = decoded_gif_frames(dir / "out.gif");
  ASSERT_EQ(undamaged.size(), 30u);
  fs::remove(dir / "out.gif");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::optional<std::string> gifsicle;
    // An empty path in the table means a plan without gifsicle, so there is no optimised segment
    // and the drawn one is all the join has.
    if (!c.gifsicle.empty()) gifsicle = c.gifsicle;
    RecordingControl control;
    const BestRunOutcome outcome = run_best_plan(
        build_best_plan(make_job(c.ffmpeg, gifsicle, dir.path(), 0.0, 3.0, 3.0, "10", 3)),
        control);
    ASSERT_EQ(outcome.kind, c.kind) << outcome.error << outcome.child_result.std_err;
    if (c.kind == Kind::Done) {
      ASSERT_EQ(outcome.notes.size(), 1u);
      EXPECT_NE(outcome.notes[0].find(c.said), std::string::npos) << outcome.notes[0];
      // Optimising at the highest level leaves the pictures as they were, so the GIF with one
      // segment joined as drawn must decode to the same 30 frames.
      EXPECT_EQ(decoded_gif_frames(dir / "out.gif"), undamaged);
    } else {
      EXPECT_NE(outcome.error.find(c.said), std::string::npos) << outcome.error;
      // With the drawn segment itself damaged there is nothing to fall back on: the run fails and
      // leaves no output, not even a partial one.
      EXPECT_FALSE(fs::exists(dir / "out.gif"));
    }
    EXPECT_FALSE(fs::exists(dir / "work"));
    fs::remove(dir / "out.gif");
  }
}

// A fake ffmpeg for the plan's children: it logs its output file's name, writes a few bytes to
// it and, for a segment matching slow_segments, records its pid beside and sleeps; a segment
// matching failing_segment fails with status 3.
void write_fake_ffmpeg(const fs::path& dir, const std::string& slow_segments,
                       const std::string& failing_segment) {
  fs::create_directories(dir / "pids");
  // The failing pattern is tried first, so it wins over the slow one; "-" matches no output name
  // and switches a pattern off. The pid is written before exec, which replaces the shell by sleep
  // under the same pid, so the recorded number is that of the process the run must kill. The
  // "part" already written gives it a file to remove.
  write_script(dir / "ffmpeg",
               "for last; do :; done\n"
               "name=$(basename \"$last\")\n"
               "echo \"$name\" >> '" + (dir / "ran").string() + "'\n"
               "case \"$name\" in\n"
               "  " + failing_segment + ") echo \"cannot draw $name\" >&2; exit 3;;\n"
               "  " + slow_segments + ") printf part > \"$last\"; echo $$ > '" +
                   (dir / "pids").string() + "/'\"$name\"; exec sleep 60;;\n"
               "esac\n"
               "printf data > \"$last\"\n");
  write_script(dir / "gifsicle", "echo gifsicle >> '" + (dir / "ran").string() + "'\n");
}

// The pids the slow fake children recorded.
std::vector<long> recorded_pids(const fs::path& dir) {
  std::vector<long> pids;
  for (const std::string& name : names_in(dir / "pids")) {
    const std::string text = read_file(dir / "pids" / name);
    // The shell creates the file before echo writes to it, so it may be seen empty; std::stol
    // would throw on that.
    if (!text.empty()) pids.push_back(std::stol(text));
  }
  return pids;
}

// What a run left behind: the work folder and output must be gone and no child alive.
void expect_nothing_left(const fs::path& dir) {
  EXPECT_FALSE(fs::exists(dir / "work")) << (fs::exists(dir / "work")
                                                 ? ::testing::PrintToString(names_in(dir / "work"))
                                                 : "");
  EXPECT_FALSE(fs::exists(dir / "out.gif"));
  // The fakes sleep for 60 s, so one that was not killed would still be found here.
  for (long pid : recorded_pids(dir)) EXPECT_EQ(process_state(pid), 0) << "pid " << pid;
}

TEST(RunBestPlan, FirstFailingChildStopsTheRunAndItsSiblings) {
  const struct {
    std::string input;
    std::string slow_segments;
    std::string failing;
    bool gifsicle_missing;
    std::string failed_output;  // the failing child's output file in the work folder (a pattern)
    ProcessResult::Launch launch;
    int exit_status;
    std::vector<std::string> ran;  // what the fakes ran, in order (the slow ones in any order)
  } cases[] = {
      {"the frames cannot be decoded", "-", "samples.nut", false, R"(samples\.nut)",
       ProcessResult::Launch::Started, 3, {R"(samples\.nut)"}},
      {"a segment fails while the others draw", "segment-[023].gif", "segment-1.gif", false,
       R"(segment-1\.gif)", ProcessResult::Launch::Started, 3, {}},
      {"gifsicle is gone", "-", "-", true, R"(segment-\d\.optimised\.gif)",
       ProcessResult::Launch::NotFound,
       0, {"samples.nut", "palette.png", R"(segment-\d\.gif)", R"(segment-\d\.gif)",
           R"(segment-\d\.gif)", R"(segment-\d\.gif)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ScopedTempDir dir;
    write_fake_ffmpeg(dir.path(), c.slow_segments, c.failing);
    const std::string gifsicle =
        c.gifsicle_missing ? (dir / "no-such-gifsicle").string() : (dir / "gifsicle").string();
    const BestPlan plan = build_best_plan(
        make_job((dir / "ffmpeg").string(), gifsicle, dir.path(), 0.0, 4.0, 4.0, "10", 4));
    // 4 s at 10 fps is 40 frames, 10 for each of 4 segments; the patterns in the table count on
    // segments 0 to 3.
    ASSERT_EQ(plan.stages[2].children.size(), 4u);
    RecordingControl control;
    const auto began = std::chrono::steady_clock::now();
    const BestRunOutcome outcome = run_best_plan(plan, control);
    // Far below the 60 s the slow siblings sleep, which shows that they were killed and not waited
    // for.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));

    ASSERT_EQ(outcome.kind, Kind::ChildFailed);
    ASSERT_FALSE(outcome.child_args.empty());
    // The last argument is the child's output file, and it tells which child the run blames.
    const fs::path failed_output = outcome.child_args.back();
    EXPECT_EQ(failed_output.parent_path(), dir / "work");
    EXPECT_TRUE(std::regex_match(failed_output.filename().string(), std::regex(c.failed_output)))
        << failed_output;
    EXPECT_EQ(outcome.child_result.launch, c.launch);
    if (c.launch == ProcessResult::Launch::Started) {
      EXPECT_EQ(outcome.child_result.exit_status, c.exit_status);
      // The message must be that of the child that failed first, not of a sibling killed because
      // of it.
      EXPECT_EQ(outcome.child_result.std_err,
                "cannot draw " + failed_output.filename().string() + "\n");
    }
    // No later stage ran: the fakes' log ends with the failing stage.
    const std::string ran = read_file(dir / "ran");
    EXPECT_EQ(ran.find("gifsicle"), std::string::npos) << ran;
    if (!c.ran.empty()) {
      // The names are joined, a line each, into one pattern that the whole log must match.
      // Segments appear with \d because they draw at the same time and may log in any order.
      std::string expected;
      for (const std::string& name : c.ran) expected += name + "\n";
      EXPECT_TRUE(std::regex_match(ran, std::regex(expected))) << ran;
    } else {
      // When a segment fails, its siblings may be stopped before they log, so the order is open;
      // the check is that the palette was not made twice.
      EXPECT_EQ(ran.find("palette.png"), ran.rfind("palette.png")) << ran;
    }
    expect_nothing_left(dir.path());
    EXPECT_EQ(control.ended(), control.started());
  }
}

TEST(RunBestPlan, StopEndsTheRunWithNoChildAndNoFileLeft) {
  const struct {
    std::string input;
    std::function<void(RecordingControl&)> arrange;
    bool cancel_once_segments_draw;
    // 6 is the extraction, the palette and 4 segments. Stopping after the first child has ended
    // leaves 1. In the last case the third start is the first segment's, and how many siblings
    // start beside it depends on timing, so -1 skips the check.
    int started;  // children started (refused ones included)
  } cases[] = {
      {"cancelled before it starts", [](RecordingControl& c) { c.cancel(); }, false, 0},
      {"cancelled while the segments draw", [](RecordingControl&) {}, true, 6},
      {"stopped between the stages", [](RecordingControl& c) { c.stop_after_ended(1); }, false,
       1},
      {"a segment refused as it starts", [](RecordingControl& c) { c.refuse_child(3); }, false,
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ScopedTempDir dir;
    write_fake_ffmpeg(dir.path(), "segment-*", "-");
    const BestPlan plan = build_best_plan(make_job((dir / "ffmpeg").string(),
                                                   (dir / "gifsicle").string(), dir.path(), 0.0,
                                                   4.0, 4.0, "10", 4));
    RecordingControl control;
    c.arrange(control);
    std::thread canceller;
    if (c.cancel_once_segments_draw) {
      canceller = std::thread([&] {
        // Waits until all four segments have recorded a pid, so that the cancel meets them asleep
        // in the middle of their work.
        if (wait_until([&] { return recorded_pids(dir.path()).size() == 4; })) control.cancel();
      });
    }
    const auto began = std::chrono::steady_clock::now();
    const BestRunOutcome outcome = run_best_plan(plan, control);
    const auto took = std::chrono::steady_clock::now() - began;
    // Joined before the checks, as the thread uses control and dir; in the other cases no thread
    // was started and there is nothing to join.
    if (canceller.joinable()) canceller.join();

    EXPECT_EQ(outcome.kind, Kind::Stopped);
    EXPECT_LT(took, std::chrono::seconds(20));
    if (c.started >= 0) {
      EXPECT_EQ(control.started(), c.started);
    }
    // A refused child also has to be reported as ended, or the two counts would differ.
    EXPECT_EQ(control.ended(), control.started());
    EXPECT_EQ(read_file(dir / "ran").find("gifsicle"), std::string::npos);
    expect_nothing_left(dir.path());
  }
}

}  // namespace
}  // namespace kalvoro
