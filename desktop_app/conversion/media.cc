/*
 * Turns a conversion job into ffmpeg arguments and asks ffprobe how long a video is. The stretch
 * options and the filter chain are built separately and joined by build_ffmpeg_args; pass_plan.cc
 * reuses the same pieces when it splits the palette and the drawing into two passes. The duration
 * probe runs as a controlled child, and its output must pass a row of checks before it is read as
 * a number.
 */
#include "conversion/media.h"

#include <cmath>
#include <cstdio>

#include "conversion/controlled_child.h"
#include "conversion/source_corrections.h"
#include "platform/ascii.h"
#include "platform/decimal_text.h"
#include "platform/failure.h"
#include "platform/log.h"
#include "platform/output_capture.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace kalvoro {

std::string format_time(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // ffmpeg refuses a time in exponent form, such as 1e-05.
  return format_shortest_decimal(value, /*exponent_far_out=*/false);
}

std::string build_filter_chain(const WholeNumber& fps, const WholeNumber& width,
                               bool high_quality) {
  // fps comes before scale, so frames that the rate drops are never scaled. With fps 10 and width
  // 480 the chain is "fps=10,scale=480:-1:flags=lanczos", where -1 lets ffmpeg work out the height
  // from the source's shape.
  std::string chain = "fps=" + fps.text + ",scale=" + width.text + ":-1:flags=lanczos";
  // palettegen uses up its input and gives one picture at the end, so the frames are split: s0
  // becomes the palette p, while s1 waits to be drawn with it.
  if (high_quality) chain += ",split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse";
  return chain;
}

std::string ffmpeg_file_argument(const std::string& path) {
#ifdef _WIN32
  constexpr std::string_view SEPARATORS = "\\/";
  // "C:\x" and "C:x" name a drive, which ffmpeg knows.
  if (path.size() >= 2 && path[1] == ':' && is_ascii_alnum(path[0])) return path;
#else
  constexpr std::string_view SEPARATORS = "/";
#endif
  // The empty path leaves here, which keeps the later calls of front() valid.
  if (path.empty() || SEPARATORS.find(path.front()) != std::string_view::npos) return path;
  // A name that begins with "-" would be read as an option.
  if (path.front() == '-') return std::string(".") + SEPARATORS.front() + path;
  // Just the part before the first separator can look like a protocol: "a:b/c" becomes "./a:b/c"
  // on POSIX, while "a/b:c" stays as it is.
  const std::string_view first_segment =
      std::string_view(path).substr(0, path.find_first_of(SEPARATORS));
  if (first_segment.find(':') == std::string_view::npos) return path;
  return std::string(".") + SEPARATORS.front() + path;
}

// The options must stand before "-i" to apply to the input. A start of 5 and an end of 8 read
// three seconds of video; without an end, "-to" is left out and reading goes on to the end.
std::vector<std::string> stretch_input_args(const ConversionJob& job) {
  std::vector<std::string> args = {"-ss", format_time(job.start_time)};
  if (job.end_time) {
    args.push_back("-to");
    args.push_back(format_time(*job.end_time));
  }
  args.insert(args.end(), {"-i", job.input_path});
  return args;
}

// The program path must stay the first element: plan_pass inserts "-debug_ts" right behind it.
// "-y" lets ffmpeg write over a file already standing at the output path.
std::vector<std::string> build_ffmpeg_args(const ConversionJob& job) {
  std::vector<std::string> args = {job.ffmpeg_path, "-y"};
  const std::vector<std::string> input = stretch_input_args(job);
  args.insert(args.end(), input.begin(), input.end());
  // Best gets the palette filters here just as High does, since the test is for anything but
  // Standard.
  args.insert(args.end(),
              {"-vf", with_source_corrections(job.source,
                                              build_filter_chain(job.fps, job.width,
                                                                 job.quality != GifQuality::Standard)),
               ffmpeg_file_argument(job.output_path)});
  return args;
}

std::optional<double> duration_from_probe_output(std::string_view std_out) {
  return parse_decimal_text(strip_white_space(std_out));
}

// The order of the checks matters. A stop is looked for first, because a killed probe would
// otherwise be logged as a failure of ffprobe; the exit status and the number are looked at after
// the launch, the time limit and the completeness of the output.
std::optional<double> get_video_duration(const std::string& ffprobe_path,
                                         const std::string& video_path,
                                         ConversionControl& control) {
  const std::vector<std::string> args = {ffprobe_path,
                                         "-v",
                                         "error",
                                         "-show_entries",
                                         "format=duration",
                                         "-of",
                                         "default=noprint_wrappers=1:nokey=1",
                                         video_path};
  const ChildOutcome outcome = run_controlled_child(args, control, PROBE_TIME_LIMIT);
  const ProcessResult& result = outcome.result;
  // Logs the cause and gives the empty result, so that a check can end the function in one
  // statement.
  auto fail = [&video_path](const Failure& failure) -> std::optional<double> {
    app_logger().error(
        "Failed to get video duration for '" + log_value(video_path) +
            "'. Error: " + log_value(failure.description),
        failure);
    return std::nullopt;
  };
  // Its conversion was abandoned (the program is ending): the probe was refused or killed.
  if (outcome.refused || control.stop_reason() != StopReason::None) {
    app_logger().warning("Stopped the duration probe of '" + log_value(video_path) +
                         "': the program is ending.");
    return std::nullopt;
  }

  if (result.launch == ProcessResult::Launch::NotFound) {
    return fail({"ProgramNotFound", result.launch_error});
  }
  // Thrown rather than logged, so that the caller can tell a program that will not start from a
  // video without a readable duration.
  if (result.launch == ProcessResult::Launch::CannotStart) {
    throw ProgramStartError(result.launch_error);
  }
  if (result.timed_out) {
    return fail({"Timeout", "ffprobe did not end within " +
                                std::to_string(PROBE_TIME_LIMIT.count() / 1000) + " s"});
  }
  // Part of a longer output could still parse as a number, so a shortened one is refused outright.
  if (result.std_out_dropped > 0) {
    return fail({"OutputTooLong", "the output of ffprobe is longer than " +
                                      std::to_string(CHILD_OUTPUT_KEEP_BYTES) + " bytes"});
  }
  for (const auto& [name, bytes] :
       {std::pair{"output", &result.std_out}, std::pair{"error output", &result.std_err}}) {
    if (const auto at = find_invalid_utf8(*bytes)) {
      char byte[8];
      // The cast keeps a byte such as 0xff from being widened as a negative char, which would
      // print as 0xffffffff; "0xff" and its end mark fit the eight bytes.
      std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>((*bytes)[*at]));
      return fail({"DecodeError", std::string("the standard ") + name +
                                      " of ffprobe is not valid UTF-8 (byte " + byte +
                                      " at offset " + std::to_string(*at) + ")"});
    }
  }
  const std::string std_out = to_lf_line_ends(result.std_out);
  if (result.exit_status != 0) {
    // The result of fail is dropped here because ffprobe's own error text follows as a second log
    // entry.
    fail({"ExitStatusError", "Command '" + join_arguments(args) +
                                 "' returned non-zero exit status " +
                                 std::to_string(result.exit_status) + "."});
    app_logger().error("ffprobe stderr: " + log_value(strip_white_space(result.std_err)));
    return std::nullopt;
  }
  std::optional<double> duration = duration_from_probe_output(std_out);
  if (!duration) {
    return fail({"NumberFormatError",
                 "the output of ffprobe is not a number: '" +
                                           log_value(strip_white_space(std_out)) + "'"});
  }
  return duration;
}

// Meant for reading in messages: nothing is quoted, so an argument with a space looks like two.
std::string join_arguments(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += args[i];
  }
  return line;
}

}  // namespace kalvoro
