// One conversion in the best mode, with the plan's store of frames (lossless, read by seeking)
// or with the raw frames it replaced (bgra rawvideo, read by every segment from the start).
// usage: best_store_bench lossless|raw CLIP WIDTH SECONDS WORK_FOLDER OUTPUT
// prints: <seconds> <store bytes> <GIF bytes> <join seconds> <peak resident KiB>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <mutex>
#include <thread>

#include "conversion/best_quality.h"
#include "conversion/media.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* FPS = "15";
constexpr long long PALETTE_SAMPLE_FRAMES = 8;
constexpr const char* DRAW_FILTER = "paletteuse=dither=none:diff_mode=rectangle";

// The plan's first three stages as they were with raw frames: the decoding child writes them,
// the palette child steps through all of them, each segment child reads from the first.
kalvoro::BestPlan with_raw_frames(kalvoro::BestPlan plan, const kalvoro::BestQualityJob& job) {
  const std::string frames = (fs::path(job.work_folder) / "frames.nut").string();
  const std::string palette = (fs::path(job.work_folder) / "palette.png").string();
  const std::vector<std::string> start = {job.ffmpeg_path, "-nostdin", "-hide_banner", "-y"};
  std::vector<std::string> extract = start;
  extract.insert(extract.end(), {"-ss", kalvoro::format_time(job.start_time), "-i",
                                 job.input_path, "-vf",
                                 kalvoro::build_filter_chain(job.fps, job.width, false) +
                                     ",format=bgra",
                                 "-c:v", "rawvideo", "-f", "nut", frames});
  plan.stages[0].children[0].args = extract;
  const long long frame_count = static_cast<long long>(job.stretch_seconds * std::stod(job.fps));
  std::vector<std::string> make_palette = start;
  make_palette.insert(make_palette.end(),
                      {"-i", frames, "-vf",
                       "framestep=" + std::to_string(std::max(1LL, frame_count / PALETTE_SAMPLE_FRAMES)) +
                           ",palettegen=stats_mode=diff",
                       palette});
  plan.stages[1].children[0].args = make_palette;
  for (std::size_t k = 0; k < plan.segments.size(); ++k) {
    const long long first = plan.segments[k].first_frame;
    std::string trim = "trim=start_frame=" + std::to_string(k == 0 ? first : first - 1);
    if (k + 1 < plan.segments.size()) {
      trim += ":end_frame=" + std::to_string(plan.segments[k + 1].first_frame + 1);
    }
    std::vector<std::string> draw = start;
    draw.insert(draw.end(), {"-i", frames, "-i", palette, "-lavfi",
                             "[0:v]" + trim + "[s];[s][1:v]" + DRAW_FILTER,
                             plan.segments[k].drawn_path});
    plan.stages[2].children[k].args = draw;
  }
  return plan;
}

// Notes the store's size once the decoding child has ended, and when the last child ended.
class BenchControl : public kalvoro::NoControl {
 public:
  explicit BenchControl(std::string work_folder) : work_folder_(std::move(work_folder)) {}

  void child_ended(kalvoro::ChildHandle) override {
    std::lock_guard lock(mutex_);
    last_end_ = Clock::now();
    if (store_bytes_ >= 0) return;
    store_bytes_ = 0;
    for (const char* name : {"frames.nut", "samples.nut"}) {
      std::error_code ignored;
      const auto size = fs::file_size(fs::path(work_folder_) / name, ignored);
      if (!ignored) store_bytes_ += static_cast<long long>(size);
    }
  }

  long long store_bytes() const { return store_bytes_; }
  Clock::time_point last_end() const { return last_end_; }

 private:
  std::string work_folder_;
  std::mutex mutex_;
  long long store_bytes_ = -1;
  Clock::time_point last_end_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: best_store_bench lossless|raw CLIP WIDTH SECONDS WORK OUTPUT\n");
    return 2;
  }
  const std::string store = argv[1];
  const kalvoro::BestQualityJob job{"ffmpeg", "gifsicle", argv[2], 0.0, std::nullopt,
                                    std::stod(argv[4]), FPS, argv[3], argv[6], argv[5],
                                    static_cast<int>(std::max(1U, std::thread::hardware_concurrency()))};
  kalvoro::BestPlan plan = kalvoro::build_best_plan(job);
  if (store == "raw") plan = with_raw_frames(plan, job);
  BenchControl control(job.work_folder);
  const Clock::time_point began = Clock::now();
  const kalvoro::BestRunOutcome outcome = kalvoro::run_best_plan(plan, control);
  const Clock::time_point ended = Clock::now();
  if (outcome.kind != kalvoro::BestRunOutcome::Kind::Done) {
    std::fprintf(stderr, "the conversion failed: %s %s\n", outcome.error.c_str(),
                 outcome.child_result.std_err.c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf("%.3f %lld %lld %.3f %ld\n", seconds(ended - began), control.store_bytes(),
              static_cast<long long>(fs::file_size(job.output_path)),
              seconds(ended - control.last_end()), usage.ru_maxrss);
  return 0;
}
