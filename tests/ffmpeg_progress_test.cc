// What ffmpeg's standard error tells of a conversion's progress: the time written (statistics
// and "-debug_ts" muxer lines) and decoded ("-debug_ts" decoder lines), read from pieces as
// they arrive, and the error output with the timestamp lines left out.
#include "conversion/ffmpeg_progress.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kalvoro {
namespace {

// Every line goes through both functions, so a decoder line must also give no muxed time, and a
// muxer line no decoded one.
TEST(FfmpegProgress, TimestampLinesGiveTheTimesOfVideoFramesDecodedAndMuxed) {
  const struct {
    std::string input;
    // Read from best_effort_ts_time, not frame_pts_time: the second case has NOPTS for the latter
    // and still gives 12.5. A time may be negative, so no number can stand for "none".
    std::optional<double> decoded;
    // Read from pkt_pts_time, and only on a video line of the muxer: the encoder line carries the
    // same 0.07 and gives nothing.
    std::optional<double> muxed;
  } cases[] = {
      {"decoder -> ist_index:0 type:video frame_pts:-29696 frame_pts_time:-1.93333 "
       "best_effort_ts:-29696 best_effort_ts_time:-1.93333 keyframe:0 frame_type:2 "
       "time_base:1/15360",
       -1.93333, std::nullopt},
      {"decoder -> ist_index:1 type:video frame_pts:NOPTS frame_pts_time:NOPTS "
       "best_effort_ts:512 best_effort_ts_time:12.5 keyframe:1 frame_type:1 time_base:1/25",
       12.5, std::nullopt},
      // %g gives an exponent to small times.
      {"decoder -> ist_index:0 type:video frame_pts:1 frame_pts_time:1e-05 best_effort_ts:1 "
       "best_effort_ts_time:1e-05 keyframe:1",
       0.00001, std::nullopt},
      {"decoder -> ist_index:0 type:video best_effort_ts:NOPTS best_effort_ts_time:NOPTS",
       std::nullopt, std::nullopt},
      {"decoder -> ist_index:1 type:audio frame_pts:1024 frame_pts_time:3.5 best_effort_ts:1024 "
       "best_effort_ts_time:3.5",
       std::nullopt, std::nullopt},
      {"muxer <- type:video pkt_pts:7 pkt_pts_time:0.07 pkt_dts:7 pkt_dts_time:0.07 duration:0 "
       "duration_time:0 size:141207",
       std::nullopt, 0.07},
      {"muxer <- type:audio pkt_pts:1024 pkt_pts_time:0.5 size:300", std::nullopt, std::nullopt},
      {"muxer <- type:video pkt_pts:NOPTS pkt_pts_time:NOPTS size:300", std::nullopt,
       std::nullopt},
      // The same fields at other stages, and a key that only ends like the one read.
      {"demuxer+ffmpeg -> ist_index:0 type:video pkt_pts:-30720 pkt_pts_time:-2 "
       "best_effort_ts_time:4",
       std::nullopt, std::nullopt},
      {"encoder -> type:video pkt_pts:7 pkt_pts_time:0.07 pkt_dts:7", std::nullopt, std::nullopt},
      {"decoder -> ist_index:0 type:video not_best_effort_ts_time:7", std::nullopt, std::nullopt},
      {"frame=   45 fps=6.2 q=-0.0 size=    5120kB time=00:00:02.94 bitrate=14266.3kbits/s",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoded_time_of(c.input), c.decoded) << c.input;
    EXPECT_EQ(muxed_time_of(c.input), c.muxed) << c.input;
  }
}

TEST(FfmpegProgress, ReaderKeepsTheLatestDecodedTimeAndTellsTheWrittenOnes) {
  // The decoded times run -0.5, 0.04, 0.08, with a demuxer line's 0.2 between them that must not
  // count. The written ones run 0.08 and 1.61 from the statistics, then 1.7 and 1.77 from the
  // muxer.
  const std::string text =
      "Press [q] to stop, [?] for help\n"
      "decoder -> ist_index:0 type:video best_effort_ts_time:-0.5 keyframe:1\n"
      "decoder -> ist_index:0 type:video best_effort_ts_time:0.04 keyframe:0\n"
      "demuxer -> ist_index:0 type:video next_dts:1 pkt_pts_time:0.2\n"
      "decoder -> ist_index:0 type:video best_effort_ts_time:0.08 keyframe:0\n"
      "[Parsed_palettegen_3 @ 0x5617c2886280] 255(+1) colors generated\n"
      "frame=    2 fps=0.3 q=-0.0 size=  103kB time=00:00:00.08 bitrate=10502.0kbits/s\r"
      "frame=   25 fps=3.9 q=-0.0 size= 2560kB time=00:00:01.61 bitrate=13025.8kbits/s\r"
      // The frames written after the last statistics line.
      "muxer <- type:video pkt_pts:170 pkt_pts_time:1.7 pkt_dts:170 size:9000\n"
      "muxer <- type:video pkt_pts:177 pkt_pts_time:1.77 pkt_dts:177 size:9000\n";
  // Pieces of one and seven bytes cut lines and numbers apart, so the reader has to keep an
  // unfinished line until the rest arrives. The whole text at once has several written times in a
  // single feed, which must return the last, 1.77.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, text.size()}) {
    ProgressReader reader;
    std::optional<double> written;
    std::optional<double> decoded_before_any_written;
    for (std::size_t at = 0; at < text.size(); at += piece) {
      // A piece that completes no written time gives an empty optional, and the time from an
      // earlier piece stands. substr shortens the last piece to what is left of the text.
      if (std::optional<double> time = reader.feed(std::string_view(text).substr(at, piece))) {
        written = time;
      }
      // Followed only until the first written time arrives, to show that decoding is reported
      // while nothing has been written yet.
      if (!written) decoded_before_any_written = reader.decoded_time();
    }
    EXPECT_EQ(written, 1.77) << piece;
    EXPECT_EQ(reader.decoded_time(), 0.08) << piece;
    // With the whole text in one piece, the first feed already returns a written time, so the
    // value before it was never taken.
    if (piece < text.size()) {
      EXPECT_EQ(decoded_before_any_written, 0.08) << piece;
    }
  }
  // Before any input the time is empty rather than 0, which would be a real position.
  EXPECT_EQ(ProgressReader().decoded_time(), std::nullopt);
}

TEST(FfmpegProgress, LoggedOutputLeavesOutTheTimestampLines) {
  // A carriage return ends a line just as a newline does: the filter line goes together with its
  // "\r", and the "\n" after it stays as the empty line in the expected text. The statistics line
  // keeps its "\r", and the last decoder line is dropped although no line end follows it.
  EXPECT_EQ(without_timestamp_lines(
                "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'in.mp4':\n"
                "demuxer -> ist_index:0 type:video next_dts:NOPTS\n"
                "demuxer+ffmpeg -> ist_index:0 type:video pkt_pts:-30720\n"
                "decoder -> ist_index:0 type:video frame_pts:-30720\n"
                "filter -> pts:0 pts_time:0 exact:-0.000008 time_base:1/15\r\n"
                "encoder <- type:video frame_pts:0 frame_pts_time:0\n"
                "encoder -> type:video pkt_pts:0 pkt_pts_time:0\n"
                "muxer <- type:video pkt_pts:0 pkt_pts_time:0 size:117230\n"
                "frame=    1 fps=0.4 q=-0.0 size=       0kB time=00:00:00.01\r"
                "out.gif: No space left on device\n"
                "decoder -> ist_index:0 type:video frame_pts:-30208"),
            "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'in.mp4':\n"
            "\n"
            "frame=    1 fps=0.4 q=-0.0 size=       0kB time=00:00:00.01\r"
            "out.gif: No space left on device\n");
  // A stage name counts only at the start of a line and with its arrow: the first line has
  // "decoder ->" further in, the second begins with "encoder" but goes on with a colon.
  EXPECT_EQ(without_timestamp_lines("a decoder -> line is kept\nencoder: libx264\n"),
            "a decoder -> line is kept\nencoder: libx264\n");
}

}  // namespace
}  // namespace kalvoro
