// The passes of the standard and high modes: one pass below the high mode's bound and two above
// it giving the same GIF, and the worker telling progress while the palette is made, in either
// path.
#include "conversion/pass_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "conversion/conversion_worker.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::ScopedTempDir;
using testing::write_script;

ConversionJob high_job(const std::string& input, const std::string& output, double start,
                       std::optional<double> end, double seconds) {
  return ConversionJob{"ffmpeg", input, output, start, end, whole_number(12), whole_number(200),
                       seconds,  GifQuality::High};
}

TEST(PassPlan, OnePassUpToTheBoundThenThePaletteInAPassOfItsOwn) {
  const ConversionJob high = high_job("uploads/in.mp4", "outputs/out.gif", 1.5, 4.0, 2.5);
  ConversionJob standard = high;
  standard.quality = GifQuality::Standard;
  // 2.5 s at 12 fps: 30 frames of 200x150 from a 4:3 source, 900,000 pixels.
  const FrameSize four_by_three{640, 480};
  constexpr std::uint64_t PIXELS = 30 * 200 * 150;
  std::vector<std::string> one_pass = build_ffmpeg_args(high);
  one_pass.insert(one_pass.begin() + 1, "-debug_ts");
  const std::vector<std::string> palette = {
      "ffmpeg", "-debug_ts", "-y", "-ss", "1.5", "-to", "4.0", "-i", "uploads/in.mp4", "-vf",
      "fps=12,scale=200:-1:flags=lanczos,palettegen", "-update", "1",
      "uploads/in.mp4.palette.png"};
  const std::vector<std::string> draw = {
      "ffmpeg", "-y", "-ss", "1.5", "-to", "4.0", "-i", "uploads/in.mp4", "-i",
      "uploads/in.mp4.palette.png", "-lavfi",
      "[0:v]fps=12,scale=200:-1:flags=lanczos[s];[s][1:v]paletteuse", "outputs/out.gif"};
  const struct {
    std::string input;
    ConversionJob job;
    std::optional<FrameSize> source;
    std::uint64_t bound;
    std::vector<std::vector<std::string>> children;
  } cases[] = {
      {"standard, however large", standard, four_by_three, 0, {build_ffmpeg_args(standard)}},
      {"high, below the bound", high, four_by_three, PIXELS + 1, {one_pass}},
      {"high, at the bound", high, four_by_three, PIXELS, {one_pass}},
      {"high, above it", high, four_by_three, PIXELS - 1, {palette, draw}},
      // A portrait source makes frames nearly twice as high.
      {"high, a portrait source", high, FrameSize{480, 640}, PIXELS * 3 / 2, {palette, draw}},
      {"high, the source's size not known", high, std::nullopt, 0, {one_pass}},
  };
  for (const auto& c : cases) {
    const PassPlan plan = plan_pass(c.job, c.source, c.bound);
    ASSERT_EQ(plan.children.size(), c.children.size()) << c.input;
    double shares = 0;
    for (std::size_t i = 0; i < plan.children.size(); ++i) {
      EXPECT_EQ(plan.children[i].args, c.children[i]) << c.input << ", child " << i;
      shares += plan.children[i].share;
    }
    EXPECT_DOUBLE_EQ(shares, 1.0) << c.input;
    EXPECT_EQ(plan.palette_path, c.children.size() == 2 ? "uploads/in.mp4.palette.png" : "")
        << c.input;
    // Only the passes that read every frame before writing one tell the frames they decode.
    for (const PassChild& child : plan.children) {
      EXPECT_EQ(child.read_share > 0, child.args[1] == "-debug_ts") << c.input;
    }
  }
  // The palette's pass is told by what it reads, the drawing one by what it writes.
  const PassPlan two = plan_pass(high, four_by_three, 0);
  EXPECT_EQ(two.children[0].read_share, 1.0);
  EXPECT_EQ(two.children[1].read_share, 0.0);
  EXPECT_GT(plan_pass(high, four_by_three, PIXELS).children[0].read_share, 0.0);
}

// What the worker tells its owner, and the size of the GIF at each progress it tells.
class RecordingControl : public NoControl {
 public:
  explicit RecordingControl(fs::path output) : output_(std::move(output)) {}
  void owns_file(const std::string& path) override {
    std::lock_guard lock(mutex_);
    owned_.push_back(path);
  }
  void progress(double fraction) override {
    std::error_code error;
    const auto size = fs::file_size(output_, error);
    std::lock_guard lock(mutex_);
    told_.push_back({fraction, error ? 0 : size});
  }
  void pace_changes(bool timed) override {
    std::lock_guard lock(mutex_);
    paces_.push_back({timed, told_.empty() ? 0.0 : told_.back().fraction});
  }
  struct Pace {
    bool timed;
    double fraction;  // the last one told before it
  };
  std::vector<Pace> paces() const {
    std::lock_guard lock(mutex_);
    return paces_;
  }
  struct Told {
    double fraction;
    std::uintmax_t gif_bytes;
  };
  std::vector<Told> told() const {
    std::lock_guard lock(mutex_);
    return told_;
  }
  std::vector<std::string> owned() const {
    std::lock_guard lock(mutex_);
    return owned_;
  }

 private:
  const fs::path output_;
  mutable std::mutex mutex_;
  std::vector<Told> told_;
  std::vector<Pace> paces_;
  std::vector<std::string> owned_;
};

// A fake ffprobe for a source whose GIF would hold far more pixels than the high mode's bound.
constexpr const char* HUGE_PROBE =
    "printf '{\"streams\": [{\"codec_type\": \"video\", \"width\": 100, \"height\": 100000}]}'\n";

class HighPassesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Colours that change as the zoom goes on, so that the palette is not a trivial one.
    ASSERT_EQ(testing::run_shell("ffmpeg -v error -y -f lavfi -i mandelbrot=size=320x240:rate=25 "
                                 "-t 4 -pix_fmt yuv420p '" + clip_.string() + "'"),
              0);
  }

  // Converts the clip's stretch with ffprobe_path as the worker does; the record's state.
  std::string convert(const std::string& name, const std::string& ffprobe_path,
                      RecordingControl& control) {
    const fs::path input = dir_ / (name + ".mp4");
    fs::copy_file(clip_, input);
    const fs::path output = dir_ / (name + ".gif");
    TaskTable tasks_db;
    tasks_db.insert(name, output.string());
    ConversionJob job = high_job(input.string(), output.string(), 0.7, 3.3, 2.6);
    job.ffprobe_path = ffprobe_path;
    conversion_worker_thread(tasks_db, name, job, control);
    return tasks_db.copy_one(name).value().value("state", "");
  }

  ScopedTempDir dir_;
  LogCapture log_;
  const fs::path clip_ = dir_ / "clip.mp4";
};

TEST_F(HighPassesTest, BothPathsDrawTheSameGif) {
  for (const std::optional<double> end : {std::optional<double>(3.3), std::optional<double>()}) {
    const std::string input = end ? "0.7 to 3.3" : "0.7 to the end";
    std::vector<std::string> gifs;
    for (const std::uint64_t bound : {HIGH_ONE_PASS_MOST_PIXELS, std::uint64_t{0}}) {
      const fs::path output = dir_ / ("out-" + std::to_string(bound) + ".gif");
      const PassPlan plan = plan_pass(high_job(clip_.string(), output.string(), 0.7, end, 2.6),
                                      FrameSize{320, 240}, bound);
      ASSERT_EQ(plan.children.size(), bound == 0 ? 2u : 1u) << input;
      for (const PassChild& child : plan.children) {
        const ProcessResult result = run_process(child.args);
        ASSERT_EQ(result.exit_status, 0) << input << ": " << result.std_err;
      }
      gifs.push_back(read_file(output));
      if (!plan.palette_path.empty()) fs::remove(plan.palette_path);
    }
    EXPECT_GT(gifs[0].size(), 10000u) << input;
    EXPECT_TRUE(gifs[0] == gifs[1]) << input << ": one pass gave " << gifs[0].size()
                                    << " bytes, two passes " << gifs[1].size();
  }
}

// Progress rises while the palette is made (no frame written yet), then to the end.
void expect_progress_from_the_start(const RecordingControl& control, double palette_share) {
  const std::vector<RecordingControl::Told> told = control.told();
  ASSERT_FALSE(told.empty());
  double before_any_frame = 0;
  for (std::size_t i = 0; i < told.size(); ++i) {
    if (told[i].gif_bytes == 0) before_any_frame = std::max(before_any_frame, told[i].fraction);
    if (i > 0) {
      EXPECT_GE(told[i].fraction, told[i - 1].fraction) << i;
    }
  }
  EXPECT_GT(before_any_frame, palette_share * 0.8);
  EXPECT_GT(told.back().fraction, 0.9);
  EXPECT_LE(told.back().fraction, 1.0);
  // No time left is told while reading, as the palette's cost is not known; it is from the
  // drawing on.
  const std::vector<RecordingControl::Pace> paces = control.paces();
  ASSERT_FALSE(paces.empty());
  EXPECT_FALSE(paces.front().timed);
  EXPECT_EQ(paces.front().fraction, 0.0);
  const auto timed = std::find_if(paces.begin(), paces.end(),
                                  [](const RecordingControl::Pace& pace) { return pace.timed; });
  ASSERT_NE(timed, paces.end());
  EXPECT_GT(timed->fraction, palette_share * 0.8);
  EXPECT_TRUE(std::all_of(timed, paces.end(),
                          [](const RecordingControl::Pace& pace) { return pace.timed; }));
}

TEST_F(HighPassesTest, WorkerTellsProgressWhileThePaletteIsMadeInEitherPath) {
  // The real ffprobe gives the clip's size: one pass. A probe that reports a source 1000 times
  // as high as wide sends the same job over the bound: two passes, the same GIF.
  const fs::path huge = dir_ / "huge-ffprobe";
  write_script(huge, HUGE_PROBE);
  RecordingControl one(dir_ / "one.gif");
  ASSERT_EQ(convert("one", "ffprobe", one), "SUCCESS") << log_.contents();
  RecordingControl two(dir_ / "two.gif");
  ASSERT_EQ(convert("two", huge.string(), two), "SUCCESS") << log_.contents();
  EXPECT_TRUE(read_file(dir_ / "one.gif") == read_file(dir_ / "two.gif"));

  {
    SCOPED_TRACE("one pass");
    expect_progress_from_the_start(one, 0.5);
  }
  {
    SCOPED_TRACE("two passes");
    expect_progress_from_the_start(two, 0.45);
  }
  // The palette was the task's to remove, and is gone; nothing else is left but the GIFs.
  const std::vector<std::string> owned = two.owned();
  EXPECT_NE(std::find(owned.begin(), owned.end(), (dir_ / "two.mp4.palette.png").string()),
            owned.end());
  EXPECT_EQ(testing::names_in(dir_.path()),
            (std::vector<std::string>{"clip.mp4", "huge-ffprobe", "one.gif", "two.gif"}));
  EXPECT_EQ(log_.contents().find("WARNING"), std::string::npos) << log_.contents();
}

TEST_F(HighPassesTest, FailuresRemoveThePaletteAndLogWhatFfmpegSaid) {
  const fs::path huge = dir_ / "huge-ffprobe";
  write_script(huge, HUGE_PROBE);
  const struct {
    std::string input;
    std::string ffprobe;
    bool palette_blocked;  // a folder stands where the palette goes: its pass reads, then fails
    std::string said;      // what ffmpeg says of it
  } cases[] = {
      {"one pass, no folder for the GIF", "ffprobe", false, "No such file or directory"},
      {"two passes, no folder for the GIF", huge.string(), false, "No such file or directory"},
      {"two passes, the palette not written", huge.string(), true, "Could not open file"},
  };
  for (const auto& c : cases) {
    const fs::path input = dir_ / "in.mp4";
    fs::copy_file(clip_, input, fs::copy_options::overwrite_existing);
    const fs::path blocked = dir_ / "in.mp4.palette.png";
    if (c.palette_blocked) testing::write_file(blocked / "not ours", "");
    const fs::path output = dir_ / (c.palette_blocked ? "out.gif" : "missing/out.gif");
    TaskTable tasks_db;
    tasks_db.insert("t", output.string());
    ConversionJob job = high_job(input.string(), output.string(), 0.7, 3.3, 2.6);
    job.ffprobe_path = c.ffprobe;
    const std::size_t logged_before = log_.contents().size();
    conversion_worker_thread(tasks_db, "t", job);
    const ordered_json record = tasks_db.copy_one("t").value();
    EXPECT_EQ(record["state"], "FAILURE") << c.input;
    EXPECT_EQ(record["error"], conversion_error_message("FFmpeg")) << c.input;
    const std::string logged = log_.contents().substr(logged_before);
    EXPECT_NE(logged.find("due to FFmpeg error"), std::string::npos) << c.input << logged;
    EXPECT_NE(logged.find(c.said), std::string::npos) << c.input << logged;
    EXPECT_EQ(logged.find("decoder -> "), std::string::npos) << c.input << logged;
    // Neither the input copy nor a palette is left; what was not the task's stays.
    std::vector<std::string> left = {"clip.mp4", "huge-ffprobe"};
    if (c.palette_blocked) left.push_back("in.mp4.palette.png");
    EXPECT_EQ(testing::names_in(dir_.path()), left) << c.input;
    fs::remove_all(blocked);
  }
}

}  // namespace
}  // namespace kalvoro
