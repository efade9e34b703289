// What one probe of a source's streams tells: the table of ffprobe's outputs, and the real
// ffprobe on small clips of each kind a user may pick.
#include "conversion/video_probe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "conversion/conversion_control.h"
#include "support/test_support.h"
#include "support/video_fixtures.h"

namespace kalvoro {
namespace {

using Kind = VideoProbe::Kind;

// Wraps stream objects, already joined by commas, in the JSON shape that ffprobe prints. An empty
// string gives an empty streams array, which must read as NoVideo, while an object with no streams
// key must read as Unknown. The format name matters as well: a 320x240 video stream counts as
// Video in the default container and as NoVideo under image2.
std::string stream_list(const std::string& streams, const std::string& format = "mov,mp4") {
  return R"({"programs": [], "streams": [)" + streams + R"(], "format": {"format_name": ")" +
         format + R"("}})";
}

TEST(VideoProbe, ReadFromProbeOutput) {
  // Both rates are 30/1 here, so this stream must not count as variable rate.
  const std::string h264 = R"({"codec_type": "video", "codec_name": "h264", "width": 1920,
      "height": 1080, "pix_fmt": "yuv420p", "r_frame_rate": "30/1", "avg_frame_rate": "30/1"})";
  const std::string audio = R"({"codec_type": "audio", "codec_name": "aac"})";
  const struct {
    const char* name;
    std::string output;
    Kind kind;
    // The size after rotation: 1920x1080 turned by -90 or 270 is shown as 1080x1920, and turned by
    // 180 it stays 1920x1080.
    FrameSize shown = {};
    // Expected just as the side data tells it, without folding equal turns together: -90 stays -90
    // and 270 stays 270. An empty side data entry ahead of the rotation must be passed over.
    int rotation = 0;
    // Stays 8 when the stream tells nothing else. The names yuv420p10le and p010le give 10 and
    // rgb48be gives 16, while a bits_per_raw_sample of 12 wins over the plain name yuv444p.
    int bit_depth = 8;
    // True when the two rates disagree: 30/1 against 600/29, about 20.7, is variable. Streams that
    // give no rates at all count as constant.
    bool variable_rate = false;
  } cases[] = {
      {"h264", stream_list(h264), Kind::Video, {1920, 1080}},
      {"audio before the video", stream_list(audio + "," + h264), Kind::Video, {1920, 1080}},
      {"rotated -90", stream_list(R"({"codec_type": "video", "width": 1920, "height": 1080,
          "side_data_list": [{"rotation": -90}]})"), Kind::Video, {1080, 1920}, -90},
      {"rotated 270", stream_list(R"({"codec_type": "video", "width": 1920, "height": 1080,
          "side_data_list": [{}, {"rotation": 270}]})"), Kind::Video, {1080, 1920}, 270},
      {"rotated 180", stream_list(R"({"codec_type": "video", "width": 1920, "height": 1080,
          "side_data_list": [{"rotation": 180}]})"), Kind::Video, {1920, 1080}, 180},
      {"10-bit HEVC", stream_list(R"({"codec_type": "video", "width": 320, "height": 240,
          "pix_fmt": "yuv420p10le"})"), Kind::Video, {320, 240}, 0, 10},
      {"12-bit told outright", stream_list(R"({"codec_type": "video", "width": 320,
          "height": 240, "pix_fmt": "yuv444p", "bits_per_raw_sample": "12"})"), Kind::Video,
       {320, 240}, 0, 12},
      {"p010", stream_list(R"({"codec_type": "video", "width": 8, "height": 8,
          "pix_fmt": "p010le"})"), Kind::Video, {8, 8}, 0, 10},
      {"rgb48", stream_list(R"({"codec_type": "video", "width": 8, "height": 8,
          "pix_fmt": "rgb48be"})"), Kind::Video, {8, 8}, 0, 16},
      {"uneven frame times", stream_list(R"({"codec_type": "video", "width": 320,
          "height": 240, "r_frame_rate": "30/1", "avg_frame_rate": "600/29"})"), Kind::Video,
       {320, 240}, 0, 8, true},
      {"audio only", stream_list(audio), Kind::NoVideo},
      {"no stream at all", stream_list(""), Kind::NoVideo},
      {"a still image", stream_list(R"({"codec_type": "video", "codec_name": "png",
          "width": 320, "height": 240})", "png_pipe"), Kind::NoVideo},
      {"an image read as a sequence", stream_list(R"({"codec_type": "video",
          "width": 320, "height": 240})", "image2"), Kind::NoVideo},
      {"a cover picture beside sound", stream_list(audio + R"(, {"codec_type": "video",
          "codec_name": "mjpeg", "width": 600, "height": 600,
          "disposition": {"attached_pic": 1}})", "mp3"), Kind::NoVideo},
      {"a video stream without a size", stream_list(R"({"codec_type": "video"})"),
       Kind::NoVideo},
      {"only a duration (a fake ffprobe)", "10.5\n", Kind::Unknown},
      {"empty", "", Kind::Unknown},
      {"not JSON", "width=320\nheight=240\n", Kind::Unknown},
      {"an object without streams", "{}", Kind::Unknown},
  };
  for (const auto& c : cases) {
    const VideoProbe probe = video_from_probe_output(c.output);
    EXPECT_EQ(probe.kind, c.kind) << c.name;
    // A wrong kind is already reported above, and a row that expects no video has no size or depth
    // to compare, so the details are checked just when both sides are Video.
    if (probe.kind != Kind::Video || c.kind != Kind::Video) continue;
    EXPECT_EQ(probe.video.shown.width, c.shown.width) << c.name;
    EXPECT_EQ(probe.video.shown.height, c.shown.height) << c.name;
    EXPECT_EQ(probe.video.rotation, c.rotation) << c.name;
    EXPECT_EQ(probe.video.bit_depth, c.bit_depth) << c.name;
    EXPECT_EQ(probe.video.variable_rate, c.variable_rate) << c.name;
  }
}

TEST(VideoProbe, TheRealProbeOnEachKindOfFile) {
  // Declared before the fixtures written into it, so it is destroyed after them.
  testing::ScopedTempDir dir;
  const testing::VideoFixtures files(dir.path());
  NoControl control;
  const struct {
    std::string path;
    Kind kind;
    // The rotated clip is the one expected upright, 240x320, which shows that the real side data
    // reaches the size.
    FrameSize shown = {};
    int bit_depth = 8;
    // The default expects an empty transfer name, so the clips other than the PQ one must report
    // none.
    const char* transfer = "";
  } cases[] = {
      {files.rotated_hevc_mov, Kind::Video, {240, 320}, 10},
      {files.vp9_webm, Kind::Video, {320, 240}},
      {files.h264_mkv, Kind::Video, {320, 240}},
      {files.pq_mp4, Kind::Video, {320, 240}, 10, "smpte2084"},
      {files.audio_only, Kind::NoVideo},
      {files.image, Kind::NoVideo},
      {files.broken, Kind::Broken},
  };
  for (const auto& c : cases) {
    const VideoProbe probe = probe_source_video("ffprobe", c.path, control);
    EXPECT_EQ(probe.kind, c.kind) << c.path;
    if (probe.kind != Kind::Video) continue;
    EXPECT_EQ(probe.video.shown.width, c.shown.width) << c.path;
    EXPECT_EQ(probe.video.shown.height, c.shown.height) << c.path;
    EXPECT_EQ(probe.video.bit_depth, c.bit_depth) << c.path;
    EXPECT_EQ(probe.video.color_transfer, c.transfer) << c.path;
  }
  // Checked apart from the table because its rows have no field for the frame rate.
  EXPECT_TRUE(probe_source_video("ffprobe", files.vfr_mp4, control).video.variable_rate);
  // ffprobe that cannot be run tells nothing, and refuses nothing.
  EXPECT_EQ(probe_source_video((dir.path() / "no-such-ffprobe").string(), files.vp9_webm,
                               control)
                .kind,
            Kind::Unknown);
}

}  // namespace
}  // namespace kalvoro
