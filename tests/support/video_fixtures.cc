/*
 * Makes a set of small input files with ffmpeg, differing in container, codec, frame timing,
 * colour and rotation, along with inputs that have no video, a single picture or no valid media.
 * The constructor first fixes all paths and then fills them in one by one; the file extension
 * tells ffmpeg which container to write. The rotated clip is encoded normally and then patched in
 * place.
 */
#include "support/video_fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/test_support.h"

namespace kalvoro::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* SOURCE = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2";

// A failed ASSERT_EQ leaves only this function, so the constructor goes on to the next file with
// the test already marked as failed.
void make(const std::string& path, const std::string& options) {
  const std::string command = "ffmpeg -v error -y " + options + " '" + path + "'";
  ASSERT_EQ(run_shell(command), 0) << "ffmpeg is required: " << command;
}

// ffmpeg 5.1 writes no rotation of its own: the track header's matrix is set to the one a phone
// held upright writes (shown turned by 90 degrees clockwise).
void turn_by_90(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::string box = "tkhd";
  const auto at = std::search(bytes.begin(), bytes.end(), box.begin(), box.end());
  ASSERT_NE(at, bytes.end()) << path;
  // After the box's type: version and flags, two times, track, reserved, duration (4 bytes
  // each), 8 reserved, layer, group, volume and 2 reserved: the 3x3 matrix of 32-bit numbers.
  const std::uint32_t matrix[9] = {0, 0x00010000, 0, 0xffff0000, 0, 0, 0, 0, 0x40000000};
  // at points to the box type, so 4 skips "tkhd" and 40 the fields before the matrix: 24 + 8 + 8
  // bytes, with the 4-byte times of a version 0 box.
  auto out = at + 4 + 40;
  ASSERT_LE(out + 36, bytes.end()) << path;
  for (const std::uint32_t value : matrix) {
    // MP4 numbers are big-endian, so the highest byte goes first: 0x00010000 is written as 00 01
    // 00 00. Nine numbers fill the 36 bytes checked above, and the file keeps its size.
    for (int shift = 24; shift >= 0; shift -= 8) *out++ = static_cast<char>(value >> shift);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

}  // namespace

VideoFixtures::VideoFixtures(const fs::path& folder)
    : sdr_mp4((folder / "sdr.mp4").string()),
      rotated_hevc_mov((folder / "phone.MOV").string()),
      vp9_webm((folder / "screen.webm").string()),
      h264_mkv((folder / "recording.mkv").string()),
      hevc_mp4((folder / "hevc.mp4").string()),
      vfr_mp4((folder / "vfr.mp4").string()),
      pq_mp4((folder / "pq.mp4").string()),
      audio_only((folder / "sound.m4a").string()),
      image((folder / "still.png").string()),
      broken((folder / "broken.mp4").string()) {
  const std::string source = SOURCE;
  const std::string x265 = "-c:v libx265 -x265-params log-level=error";
  make(sdr_mp4, source + " -pix_fmt yuv420p -c:v libx264");
  make(rotated_hevc_mov, source + " -pix_fmt yuv420p10le " + x265);
  turn_by_90(rotated_hevc_mov);
  make(vp9_webm, source + " -c:v libvpx-vp9 -deadline realtime -cpu-used 8");
  make(h264_mkv, source + " -pix_fmt yuv420p -c:v libx264");
  make(hevc_mp4, source + " -pix_fmt yuv420p " + x265 + " -tag:v hvc1");
  // Of 60 frames, 0 to 29 are all kept and then every third one from 30 to 57, which leaves 40:
  // steps of 1/30 s, then 1/10 s. The backslashes keep the commas from ending the filter.
  make(vfr_mp4,
       "-f lavfi -i testsrc2=size=320x240:rate=30:duration=2 "
       "-vf \"select='lt(n\\,30)+not(mod(n\\,3))'\" -fps_mode vfr -c:v libx264 -bf 0");
  // x265 ends inside its -x265-params list, so the text starting with ":colorprim" continues that
  // list and must follow it directly.
  make(pq_mp4, source +
                   " -vf zscale=tin=bt709:min=bt709:pin=bt709:t=smpte2084:m=bt2020nc:p=bt2020:"
                   "npl=203,format=yuv420p10le " + x265 +
                   ":colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc -tag:v hvc1");
  make(audio_only, "-f lavfi -i sine=duration=1");
  make(image, source + " -frames:v 1");
  std::ofstream(broken, std::ios::binary) << std::string(4000, '\x5a') << "not a video";
}

}  // namespace kalvoro::testing
