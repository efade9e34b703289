/*
 * Runs ffprobe on a source and turns its JSON into a description of the first moving-picture
 * stream. The argument list, the child run and the parsing are separate steps, and the parser
 * works on text alone. Small helpers read members that may be absent or of the wrong type and fall
 * back to a default or to nothing, so odd output does not throw. The outcome of the child run
 * decides first whether its output is parsed at all.
 */
#include "conversion/video_probe.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "conversion/controlled_child.h"

namespace kalvoro {
namespace {

using json = nlohmann::json;

std::string text_member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A whole number ffprobe gives as a number or as text ("10" for bits_per_raw_sample).
std::optional<double> number_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return std::nullopt;
  const std::string text = it->get<std::string>();
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must be a number: "10" gives 10, "10x" gives nothing. Empty text is tested
  // separately, because strtod then stops at the terminator just as it does after a full match.
  if (text.empty() || *end != '\0') return std::nullopt;
  return value;
}

std::optional<long long> positive_whole(std::optional<double> value) {
  // Written as !(>= 1) so that NaN is refused as well. The upper bound keeps the cast within long
  // long, and a fraction such as 1.5 is refused rather than cut.
  if (!value || !(*value >= 1) || *value > 1e9 || *value != std::floor(*value)) return std::nullopt;
  return static_cast<long long>(*value);
}

// The display matrix's turn, from the first side data that tells one.
int rotation_of(const json& stream) {
  const auto list = stream.find("side_data_list");
  if (list == stream.end() || !list->is_array()) return 0;
  for (const json& side : *list) {
    if (!side.is_object()) continue;
    const std::optional<double> degrees = number_member(side, "rotation");
    // The remainder keeps its sign: -90 stays -90 and 450 becomes 90. Side data without a finite
    // rotation is passed over and the next one is tried.
    if (degrees && std::isfinite(*degrees)) return static_cast<int>(std::lround(*degrees)) % 360;
  }
  return 0;
}

// Bits of a sample: told outright, else read off the pixel format's name, whose digits before
// its byte order give them ("yuv420p10le", "p010le", "gbrp12be"), or those of a whole pixel
// ("rgb48le", "rgba64be": 16 each).
int bit_depth_of(const json& stream, const std::string& pixel_format) {
  if (const std::optional<long long> bits = positive_whole(number_member(stream, "bits_per_raw_sample"))) {
    // Only 9 to 16 is taken outright. A told 8 or less, or more than 16, leaves the answer to the
    // pixel format's name.
    if (*bits > 8 && *bits <= 16) return static_cast<int>(*bits);
  }
  if (pixel_format.size() < 3) return 8;
  const std::string order = pixel_format.substr(pixel_format.size() - 2);
  if (order != "le" && order != "be") return 8;
  // For "yuv420p10le" digits starts at 9, just before "le", and walks back to 7, so the number
  // read is "10". The 420 is not reached because the "p" stops the walk.
  std::size_t digits = pixel_format.size() - 2;
  while (digits > 0 && pixel_format[digits - 1] >= '0' && pixel_format[digits - 1] <= '9') --digits;
  const std::string number = pixel_format.substr(digits, pixel_format.size() - 2 - digits);
  // At most three digits are accepted, which also keeps stoi from overflowing. "p010le" gives
  // "010", read as decimal 10.
  if (number.empty() || number.size() > 3) return 8;
  const int bits = std::stoi(number);
  // Held to 8 to 16, so the 48 of "rgb48le" and the 64 of "rgba64be" both come out as 16.
  return bits > 16 ? 16 : bits < 8 ? 8 : bits;
}

// A still picture in a moving-picture stream: the demuxers of single images ("png_pipe",
// "image2") or a cover picture attached to sound.
bool is_still_picture(const json& stream, const std::string& format_name) {
  const auto disposition = stream.find("disposition");
  if (disposition != stream.end() && disposition->is_object()) {
    const std::optional<double> attached = number_member(*disposition, "attached_pic");
    // Tells a cover picture by its own flag, whatever the container's format is.
    if (attached && *attached != 0) return true;
  }
  return format_name == "image2" ||
         (format_name.size() > 5 && format_name.compare(format_name.size() - 5, 5, "_pipe") == 0);
}

}  // namespace

std::vector<std::string> video_probe_args(const std::string& ffprobe_path,
                                          const std::string& video_path) {
  return {ffprobe_path,
          "-v",
          "error",
          "-show_entries",
          "format=format_name:stream=codec_type,codec_name,width,height,pix_fmt,"
          "bits_per_raw_sample,color_transfer,color_primaries,color_space,r_frame_rate,"
          "avg_frame_rate:stream_disposition=attached_pic:stream_side_data=rotation",
          "-of",
          "json",
          video_path};
}

VideoProbe video_from_probe_output(std::string_view text) {
  VideoProbe probe;
  // The last argument turns exceptions off: malformed text gives a discarded value, which is no
  // object, so the probe stays Unknown.
  const json root = json::parse(text.begin(), text.end(), nullptr, false);
  if (!root.is_object()) return probe;
  const auto streams = root.find("streams");
  if (streams == root.end() || !streams->is_array()) return probe;
  std::string format_name;
  if (const auto format = root.find("format"); format != root.end() && format->is_object()) {
    format_name = text_member(*format, "format_name");
  }
  // From here on the output is known to be readable, so finding no fitting stream means NoVideo
  // instead of Unknown.
  probe.kind = VideoProbe::Kind::NoVideo;
  for (const json& stream : *streams) {
    if (!stream.is_object() || text_member(stream, "codec_type") != "video") continue;
    const std::optional<long long> width = positive_whole(number_member(stream, "width"));
    const std::optional<long long> height = positive_whole(number_member(stream, "height"));
    // Skips only this stream, so a cover picture listed ahead of the real video does not hide it.
    if (!width || !height || is_still_picture(stream, format_name)) continue;
    SourceVideo& video = probe.video;
    video.rotation = rotation_of(stream);
    video.shown = {*width, *height};
    // ffmpeg turns the frames upright before the filters see them.
    if (std::abs(video.rotation) % 180 == 90) std::swap(video.shown.width, video.shown.height);
    video.codec = text_member(stream, "codec_name");
    video.pixel_format = text_member(stream, "pix_fmt");
    video.bit_depth = bit_depth_of(stream, video.pixel_format);
    video.color_transfer = text_member(stream, "color_transfer");
    video.color_primaries = text_member(stream, "color_primaries");
    video.color_space = text_member(stream, "color_space");
    const std::string nominal = text_member(stream, "r_frame_rate");
    const std::string average = text_member(stream, "avg_frame_rate");
    // The rates are compared as text, so "30/1" against "2997/100" marks the stream variable. A
    // missing rate or an average of "0/0" tells nothing and leaves it false.
    video.variable_rate = !nominal.empty() && !average.empty() && average != "0/0" &&
                          nominal != average;
    probe.kind = VideoProbe::Kind::Video;
    return probe;
  }
  return probe;
}

VideoProbe probe_source_video(const std::string& ffprobe_path, const std::string& video_path,
                              ConversionControl& control) {
  const ChildOutcome outcome =
      run_controlled_child(video_probe_args(ffprobe_path, video_path), control, PROBE_TIME_LIMIT);
  const ProcessResult& result = outcome.result;
  VideoProbe probe;
  // Tested before the exit status, because a child that was stopped or timed out may also end with
  // a non-zero status, which would wrongly call the file Broken. Output with dropped bytes is not
  // parsed either.
  if (outcome.refused || control.stop_reason() != StopReason::None || result.timed_out ||
      result.launch != ProcessResult::Launch::Started || result.std_out_dropped > 0) {
    probe.result = result;
    return probe;
  }
  if (result.exit_status != 0) {
    probe.kind = VideoProbe::Kind::Broken;
  } else {
    probe = video_from_probe_output(result.std_out);
  }
  // Set last, since the assignment from the parser replaces the whole probe, its result included.
  probe.result = result;
  return probe;
}

}  // namespace kalvoro
