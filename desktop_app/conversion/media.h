#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/best_level.h"
#include "conversion/conversion_control.h"
#include "conversion/video_probe.h"
#include "conversion/whole_number.h"

namespace kalvoro {

// How the GIF's colours are chosen.
enum class GifQuality {
  Standard,  // FFmpeg's fixed palette
  High,      // one palette made from the stretch's frames
  Best,      // the best palette plan (see best_quality.h)
};

// The parameters of one conversion, owned by its worker.
struct ConversionJob {
  std::string ffmpeg_path;
  std::string input_path;   // the task's copy in the upload folder, removed by the worker
  std::string output_path;  // the GIF to write
  double start_time;        // seconds
  std::optional<double> end_time;  // seconds; absent: to the end of the video
  WholeNumber fps;
  WholeNumber width;  // pixels
  double conversion_duration;  // seconds, as the request worked it out
  GifQuality quality;
  std::optional<std::uint64_t> max_bytes = std::nullopt;  // the GIF's size cap
  std::string ffprobe_path = "ffprobe";  // for what the size cap must know of the video
  std::optional<std::string> gifsicle_path = std::nullopt;  // the best mode's optimiser, if any
  // The GIF's name before it was numbered to be unique; empty with overwrite. Should another
  // program take the path before the GIF is in place, the name is numbered again from it.
  std::string unnumbered_name = {};
  // What the probe found of the source's picture; none when nothing is known of it.
  std::optional<SourceVideo> source = std::nullopt;
  int level = DEFAULT_BEST_LEVEL;  // the best mode's level (best_level.h)
};

// Shortest round-trip digits of value as a plain decimal, never with an exponent: "0.0",
// "12.0", "0.00001", "10000000000000000.0", "-0.0", "inf", "nan".
std::string format_time(double value);

// "fps=<fps>,scale=<width>:-1:flags=lanczos", plus the palette filters when high_quality.
std::string build_filter_chain(const WholeNumber& fps, const WholeNumber& width,
                               bool high_quality);

// path as ffmpeg must be given it to read it as a local file: a relative path whose first
// segment holds ":" ("http://...", "concat:x", "pipe:1") would be taken for a protocol, and
// one that begins with "-" for an option, so those get "./" in front; absolute and other
// relative paths stay as they are.
std::string ffmpeg_file_argument(const std::string& path);

// "-ss", start, ["-to", end,] "-i", input: the job's stretch as ffmpeg's input options, so the
// end is a position in the video.
std::vector<std::string> stretch_input_args(const ConversionJob& job);

// The ffmpeg argument list of the standard and high modes: path, "-y", the stretch's input
// options, "-vf", the source's corrections and chain, output.
std::vector<std::string> build_ffmpeg_args(const ConversionJob& job);

// ffprobe exists at the path but could not be started; the request turns it into a 500.
class ProgramStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The duration ffprobe printed (its standard output, valid UTF-8): a decimal number with white
// space around it, and nothing else; nothing for any other text.
std::optional<double> duration_from_probe_output(std::string_view std_out);

// The video's duration in seconds read by ffprobe, run under control within PROBE_TIME_LIMIT,
// or nothing (each cause logged under "app"; a probe that control stops, at WARNING).
// Throws ProgramStartError when the program exists but cannot be started.
std::optional<double> get_video_duration(const std::string& ffprobe_path,
                                         const std::string& video_path,
                                         ConversionControl& control);

// The argument list as one line, each argument unchanged, joined by single spaces.
std::string join_arguments(const std::vector<std::string>& args);

}  // namespace kalvoro
