#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/conversion_control.h"
#include "platform/process.h"

namespace kalvoro {

// A video's frame size as its filters see it: turned by its display rotation.
struct FrameSize {
  long long width = 0;
  long long height = 0;
};

// What the conversion knows of a source's first video stream.
struct SourceVideo {
  FrameSize shown;            // as shown, after the rotation
  int rotation = 0;           // degrees of the display matrix, as ffprobe tells it (-90, 180)
  std::string codec;          // ffprobe's codec name ("h264", "hevc")
  std::string pixel_format;   // ffprobe's name ("yuv420p10le"); "" when not told
  int bit_depth = 8;          // bits of each sample
  std::string color_transfer;   // ffprobe's names ("smpte2084", "arib-std-b67"); "" untagged
  std::string color_primaries;  // ("bt2020", "bt709"); "" untagged
  std::string color_space;      // ("bt2020nc"); "" untagged
  bool variable_rate = false;   // the stream's frames come at uneven times
};

// What one probe of a source's streams found.
struct VideoProbe {
  enum class Kind {
    Video,    // a video stream, described by video
    NoVideo,  // read, but it holds no moving picture (audio only, an image, a cover picture)
    Broken,   // ffprobe could not read the file at all
    Unknown,  // nothing usable came back: nothing is known, nothing is refused
  };
  Kind kind = Kind::Unknown;
  SourceVideo video;
  ProcessResult result;  // the child's, for the log (timed_out when it ran past its limit)
};

// ffprobe's argument list that prints, as JSON, the container's format and each stream's kind,
// size, rotation, pixel format, colours and frame rates.
std::vector<std::string> video_probe_args(const std::string& ffprobe_path,
                                          const std::string& video_path);

// What those arguments made ffprobe print (its standard output) tells of the source: Unknown
// unless it is a JSON object with a "streams" array; Video for the first stream of kind video
// with a positive size that is neither a cover picture nor in an image format; else NoVideo.
VideoProbe video_from_probe_output(std::string_view text);

// Probes the source's streams under control within PROBE_TIME_LIMIT. Broken when ffprobe ran
// and ended with a non-zero status; Unknown when it could not be run, was stopped or timed out,
// or printed nothing usable. Logs nothing.
VideoProbe probe_source_video(const std::string& ffprobe_path, const std::string& video_path,
                              ConversionControl& control);

}  // namespace kalvoro
