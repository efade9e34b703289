#include "conversion/pass_plan.h"

#include <cmath>
#include <cstdlib>

#include "conversion/estimate_samples.h"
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

// The value of "key=" in ffprobe's key=value lines.
std::optional<std::string_view> probe_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

std::optional<long long> positive_whole(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::optional<double> value = parse_decimal_text(*text);
  if (!value || !(*value >= 1) || *value > 1e9 || *value != std::floor(*value)) return std::nullopt;
  return static_cast<long long>(*value);
}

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

std::vector<std::string> frame_size_probe_args(const std::string& ffprobe_path,
                                               const std::string& video_path) {
  return {ffprobe_path, "-v", "error", "-select_streams", "v:0", "-show_entries",
          "stream=width,height:stream_side_data=rotation", "-of", "default=noprint_wrappers=1",
          video_path};
}

std::optional<FrameSize> frame_size_from_probe_output(std::string_view text) {
  const std::optional<long long> width = positive_whole(probe_value(text, "width"));
  const std::optional<long long> height = positive_whole(probe_value(text, "height"));
  if (!width || !height) return std::nullopt;
  FrameSize size{*width, *height};
  // ffmpeg turns the frames upright before the filters see them.
  const std::optional<std::string_view> rotation = probe_value(text, "rotation");
  const std::optional<double> degrees = rotation ? parse_decimal_text(*rotation) : std::nullopt;
  if (degrees && std::isfinite(*degrees) && std::fmod(std::fabs(std::round(*degrees)), 180) == 90) {
    std::swap(size.width, size.height);
  }
  return size;
}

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
  const std::string scaled = build_filter_chain(job.fps, job.width, false);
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
