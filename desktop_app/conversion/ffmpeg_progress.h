#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kalvoro {

// The output time in seconds of one ffmpeg statistics line ("frame=  45 ... time=00:00:03.00
// bitrate=..."), or nothing when the line has no readable time ("time=N/A", none at all).
// A negative time reads as 0.
std::optional<double> progress_time_of(std::string_view line);

// The time in seconds of the video frame that one "-debug_ts" decoder line reports ("decoder ->
// ist_index:0 type:video ... best_effort_ts_time:1.93333 ..."), counted from the stretch's start
// (negative for the frames decoded before it); nothing for any other line.
std::optional<double> decoded_time_of(std::string_view line);

// The output time in seconds of the video packet that one "-debug_ts" muxer line reports
// ("muxer <- type:video pkt_pts:7 pkt_pts_time:0.07 ..."); nothing for any other line. ffmpeg
// writes these as each frame goes out, where its statistics lines may wait seconds.
std::optional<double> muxed_time_of(std::string_view line);

// Splits ffmpeg's standard error, arriving in pieces, into lines ended by "\r" or "\n" and
// reads the times of the frames written (statistics and muxer lines) and of those decoded
// (decoder lines).
class ProgressReader {
 public:
  // Feeds one piece; gives the output time of the last complete statistics or muxer line in
  // it, if any.
  std::optional<double> feed(std::string_view piece);
  // The time of the latest video frame decoded in what was fed, if any was.
  std::optional<double> decoded_time() const { return decoded_; }

 private:
  std::string partial_;  // the start of a line whose end has not come yet (bounded)
  std::optional<double> decoded_;
};

// text without the lines that "-debug_ts" adds to ffmpeg's standard error (one per packet or
// frame at each stage), so that a logged error output shows what ffmpeg said.
std::string without_timestamp_lines(std::string_view text);

}  // namespace kalvoro
