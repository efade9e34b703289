#include "conversion/pass_plan.h"

#include <cmath>
#include <cstdlib>

#include "conversion/estimate_samples.h"
#include "conversion/source_corrections.h"
#include "platform/decimal_text.h"

namespace kalvoro {
namespace {

// The high mode's shares of the work, as the bench clips spent their time at 320 to 1280 px. In
// one pass, reading (decoding, scaling, counting the colours) took 30-90%: more when decoding
// the source costs more than drawing the GIF, less on natural footage, whose millions of
// colours then take ffmpeg seconds to reduce, telling nothing. The palette's own pass took
// 26-61% of the two.
constexpr double ONE_PASS_READ_SHARE = 0.5;
constexpr double PALETTE_PASS_SHARE = 0.45;

// The pixels of the GIF's frames; nothing when the job's numbers are not ffmpeg's to take.
std::optional<double> gif_pixels(const ConversionJob& job, const FrameSize& source) {
  const double width = static_cast<double>(job.width.value);
  const double fps = static_cast<double>(job.fps.value);
  if (!(width > 0) || !(fps > 0)) return std::nullopt;
  // scale=<width>:-1 keeps the source's shape.
  const double height = std::round(width * static_cast<double>(source.height) /
                                   static_cast<double>(source.width));
  return static_cast<double>(frames_of_stretch(job.conversion_duration, fps)) * width * height;
}

std::vector<std::string> with_decoded_frames_told(std::vector<std::string> args) {
  args.insert(args.begin() + 1, "-debug_ts");
  return args;
}

}  // namespace

PassPlan plan_pass(const ConversionJob& job, const std::optional<FrameSize>& source,
                   std::uint64_t one_pass_most_pixels) {
  PassPlan plan;
  if (job.quality != GifQuality::High) {
    plan.children.push_back({build_ffmpeg_args(job), 1.0, 0.0});
    return plan;
  }
  const std::optional<double> pixels = source ? gif_pixels(job, *source) : std::nullopt;
  if (!pixels || *pixels <= static_cast<double>(one_pass_most_pixels)) {
    plan.children.push_back({with_decoded_frames_told(build_ffmpeg_args(job)), 1.0,
                             ONE_PASS_READ_SHARE});
    return plan;
  }
  plan.palette_path = job.input_path + ".palette.png";
  const std::string scaled =
      with_source_corrections(job.source, build_filter_chain(job.fps, job.width, false));
  std::vector<std::string> palette = {job.ffmpeg_path, "-debug_ts", "-y"};
  const std::vector<std::string> input = stretch_input_args(job);
  palette.insert(palette.end(), input.begin(), input.end());
  palette.insert(palette.end(), {"-vf", scaled + ",palettegen", "-update", "1",
                                 ffmpeg_file_argument(plan.palette_path)});
  std::vector<std::string> draw = {job.ffmpeg_path, "-y"};
  draw.insert(draw.end(), input.begin(), input.end());
  draw.insert(draw.end(), {"-i", ffmpeg_file_argument(plan.palette_path), "-lavfi",
                           "[0:v]" + scaled + "[s];[s][1:v]paletteuse",
                           ffmpeg_file_argument(job.output_path)});
  plan.children.push_back({palette, PALETTE_PASS_SHARE, 1.0});
  plan.children.push_back({draw, 1 - PALETTE_PASS_SHARE, 0.0});
  return plan;
}

}  // namespace kalvoro
