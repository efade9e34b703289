// One conversion in the best mode at a level, run by the real plan.
// usage: best_level_bench CLIP START SECONDS FPS WIDTH LEVEL CHILDREN WORK_FOLDER OUTPUT
// prints: <seconds> <GIF bytes> <segments>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "conversion/best_quality.h"

int main(int argc, char** argv) {
  if (argc != 10) {
    std::fprintf(stderr,
                 "usage: %s CLIP START SECONDS FPS WIDTH LEVEL CHILDREN WORK_FOLDER OUTPUT\n",
                 argv[0]);
    return 2;
  }
  const double start = std::stod(argv[2]);
  const double seconds = std::stod(argv[3]);
  kalvoro::BestQualityJob job{"ffmpeg", std::string("gifsicle"), argv[1], start,
                              start + seconds, seconds, argv[4], argv[5], argv[9], argv[8],
                              std::stoi(argv[7]), std::nullopt, std::stoi(argv[6])};
  const auto began = std::chrono::steady_clock::now();
  const kalvoro::BestPlan plan = kalvoro::build_best_plan(job);
  kalvoro::NoControl control;
  const kalvoro::BestRunOutcome outcome = kalvoro::run_best_plan(plan, control);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  if (outcome.kind != kalvoro::BestRunOutcome::Kind::Done) {
    std::fprintf(stderr, "the run failed: %s %s\n", outcome.error.c_str(),
                 outcome.child_result.std_err.c_str());
    return 1;
  }
  for (const std::string& note : outcome.notes) std::fprintf(stderr, "note: %s\n", note.c_str());
  std::printf("%.3f %llu %zu\n", took.count(),
              static_cast<unsigned long long>(std::filesystem::file_size(argv[9])),
              plan.segments.size());
  return 0;
}
