#pragma once

#include <filesystem>
#include <string>

namespace kalvoro::testing {

// Small clips (320x240 unless turned, 2 s) of each kind a user may pick, made with ffmpeg in
// folder (the test fails when ffmpeg cannot make one). sdr_mp4 and pq_mp4 show the same
// picture: pq_mp4 is it graded as HDR, its white at the reference white of PQ (203 cd/m²).
struct VideoFixtures {
  explicit VideoFixtures(const std::filesystem::path& folder);

  std::string sdr_mp4;           // H.264, 8-bit
  std::string rotated_hevc_mov;  // HEVC 10-bit, shown turned by 90 degrees (240x320)
  std::string vp9_webm;
  std::string h264_mkv;
  std::string hevc_mp4;          // HEVC 8-bit in MP4: a video the web view cannot play
  std::string vfr_mp4;  // 30 frames a second for 1 s, then 10 a second until 2 s: 40 frames
  std::string pq_mp4;            // HEVC 10-bit, PQ, BT.2020
  std::string audio_only;        // ".m4a"
  std::string image;             // ".png"
  std::string broken;            // random bytes named ".mp4"
};

}  // namespace kalvoro::testing
