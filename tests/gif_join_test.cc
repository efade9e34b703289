#include "conversion/gif_join.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using kalvoro::testing::decoded_gif_frames;
using kalvoro::testing::make_test_video;
using kalvoro::testing::read_file;
using kalvoro::testing::ScopedTempDir;
using kalvoro::testing::write_file;

// ---- Hand-made GIFs ----

struct TinyFrame {
  std::vector<int> pixels;  // colour indices, row by row
  int delay;                // hundredths of a second
  int disposal;             // 1 leaves the frame in place, 2 clears it to the background
  std::optional<int> transparent;
};

TinyFrame frame(std::vector<int> pixels, int delay, int disposal = 1,
                std::optional<int> transparent = std::nullopt) {
  return {std::move(pixels), delay, disposal, transparent};
}

// A GIF of width x height frames, looping, whose image data puts a clear code before every
// pixel: the code width then never grows, which keeps this writer trivially right.
std::string tiny_gif(int width, int height, const std::vector<std::uint32_t>& colours,
                     const std::vector<TinyFrame>& frames) {
  int bits = 1;
  while ((std::size_t{1} << bits) < colours.size()) ++bits;
  const int min_code_size = std::max(2, bits);
  std::string gif = "GIF89a";
  auto put16 = [&gif](int value) {
    gif += static_cast<char>(value & 0xFF);
    gif += static_cast<char>(value >> 8);
  };
  put16(width);
  put16(height);
  gif += static_cast<char>(0x80 | 0x70 | (bits - 1));
  gif += '\0';
  gif += '\0';
  for (std::size_t i = 0; i < (std::size_t{1} << bits); ++i) {
    const std::uint32_t colour = i < colours.size() ? colours[i] : 0;
    gif += static_cast<char>(colour >> 16);
    gif += static_cast<char>(colour >> 8);
    gif += static_cast<char>(colour);
  }
  gif += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
  for (const TinyFrame& frame : frames) {
    gif += "\x21\xF9\x04";
    gif += static_cast<char>(frame.disposal << 2 | (frame.transparent ? 1 : 0));
    put16(frame.delay);
    gif += static_cast<char>(frame.transparent.value_or(0));
    gif += '\0';
    gif += ',';
    put16(0);
    put16(0);
    put16(width);
    put16(height);
    gif += '\0';
    const int clear = 1 << min_code_size;
    const int width_bits = min_code_size + 1;
    std::string packed;
    std::uint32_t buffer = 0;
    int count = 0;
    auto code = [&](int value) {
      buffer |= static_cast<std::uint32_t>(value) << count;
      count += width_bits;
      while (count >= 8) {
        packed += static_cast<char>(buffer & 0xFF);
        buffer >>= 8;
        count -= 8;
      }
    };
    for (int pixel : frame.pixels) {
      code(clear);
      code(pixel);
    }
    code(clear + 1);
    if (count > 0) packed += static_cast<char>(buffer & 0xFF);
    gif += static_cast<char>(min_code_size);
    for (std::size_t at = 0; at < packed.size(); at += 255) {
      const std::string block = packed.substr(at, 255);
      gif += static_cast<char>(block.size());
      gif += block;
    }
    gif += '\0';
  }
  gif += ';';
  return gif;
}

// The frames of a GIF as the real ffmpeg shows them: their delays and RGB bytes.
struct Shown {
  std::vector<int> delays;
  std::string rgb;
  bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Shown& shown) {
  out << "delays";
  for (int delay : shown.delays) out << ' ' << delay;
  out << ", rgb";
  for (unsigned char byte : shown.rgb) out << ' ' << std::hex << int{byte} << std::dec;
  return out;
}

Shown shown(const std::string& gif) {
  ScopedTempDir dir;
  write_file(dir / "shown.gif", gif);
  const ProcessResult pixels =
      run_process({"ffmpeg", "-v", "error", "-i", (dir / "shown.gif").string(), "-fps_mode",
                   "passthrough", "-pix_fmt", "rgb24", "-f", "rawvideo", "-"});
  EXPECT_EQ(pixels.exit_status, 0) << pixels.std_err;
  Shown result{{}, pixels.std_out};
  for (const std::string& frame : decoded_gif_frames(dir / "shown.gif")) {
    result.delays.push_back(std::stoi(frame.substr(frame.find(", ") + 2)));
  }
  return result;
}

Shown expected(const std::vector<int>& delays, const std::vector<std::uint32_t>& pixels) {
  Shown result{delays, ""};
  for (std::uint32_t colour : pixels) {
    result.rgb += static_cast<char>(colour >> 16);
    result.rgb += static_cast<char>(colour >> 8);
    result.rgb += static_cast<char>(colour);
  }
  return result;
}

constexpr std::uint32_t RED = 0xE00000, GREEN = 0x00D000, BLUE = 0x0000C0, YELLOW = 0xF0F000;
const std::vector<std::uint32_t> FOUR = {RED, GREEN, BLUE, YELLOW};

// The number of frames that carry a colour table of their own, as gifsicle reports them.
int local_tables(const std::string& gif) {
  ScopedTempDir dir;
  write_file(dir / "info.gif", gif);
  const std::string info = run_process({"gifsicle", "--info", (dir / "info.gif").string()}).std_out;
  int count = 0;
  for (std::size_t at = info.find("local color table"); at != std::string::npos;
       at = info.find("local color table", at + 1)) {
    ++count;
  }
  return count;
}

TEST(JoinGifSegments, EachFrameComesOnceFromTheSegmentThatOwnsIt) {
  // Segment 0 owns frames 0-1 and draws frame 2 too; segment 1 owns 2-3 and begins with a
  // copy of frame 1. The copies carry odd delays so that a copy that leaks in shows.
  const std::string first = tiny_gif(2, 1, FOUR,
                                     {frame({0, 0}, 10), frame({1, 1}, 20), frame({2, 2}, 99)});
  const std::string second = tiny_gif(2, 1, FOUR,
                                      {frame({1, 1}, 77), frame({2, 2}, 30), frame({3, 3}, 40)});
  const std::string no_image = tiny_gif(2, 1, FOUR, {});
  const Shown whole =
      expected({10, 20, 30, 40}, {RED, RED, GREEN, GREEN, BLUE, BLUE, YELLOW, YELLOW});
  const struct {
    std::string input;
    std::vector<GifSegment> segments;
  } cases[] = {
      {"two segments", {{first, 0}, {second, 2}}},
      {"then an empty file and a GIF without images",
       {{first, 0}, {second, 2}, {"", 4}, {no_image, 5}}},
  };
  for (const auto& c : cases) {
    const GifJoinResult joined = join_gif_segments(c.segments);
    ASSERT_EQ(joined.error, "") << c.input;
    EXPECT_EQ(shown(joined.gif), whole) << c.input;
    // The loop is written once, from the first segment.
    EXPECT_EQ(joined.gif.find("NETSCAPE2.0"), joined.gif.rfind("NETSCAPE2.0")) << c.input;
  }
}

TEST(JoinGifSegments, FirstOwnFrameDrawnAsAChangeGetsTheFrameBeforeItWasDrawnOn) {
  // Segment 1's first own frame leaves its left pixel transparent, showing the copy of frame 1
  // beneath it. Segment 0's own copy of frame 1 is cleared after it is shown, so the join must
  // take segment 1's copy instead.
  const std::string first =
      tiny_gif(2, 1, FOUR, {frame({0, 0}, 10), frame({1, 1}, 20, 2), frame({2, 2}, 30)});
  const std::string second =
      tiny_gif(2, 1, FOUR, {frame({1, 1}, 20), frame({3, 2}, 30, 1, 3), frame({3, 3}, 40)});
  const GifJoinResult joined = join_gif_segments({{first, 0}, {second, 2}});
  ASSERT_EQ(joined.error, "");
  EXPECT_EQ(shown(joined.gif),
            expected({10, 20, 30, 40}, {RED, RED, GREEN, GREEN, GREEN, BLUE, YELLOW, YELLOW}));
}

TEST(JoinGifSegments, SegmentsWithTablesOfTheirOwnShowTheirColours) {
  // The second segment numbers the same colours the other way round and marks its unused
  // index 0 transparent; renumbered, it needs no table of its own.
  const std::vector<std::uint32_t> reversed = {YELLOW, BLUE, GREEN, RED};
  const std::string first = tiny_gif(2, 1, FOUR, {frame({0, 1}, 10), frame({2, 1}, 20)});
  const std::string second =
      tiny_gif(2, 1, reversed, {frame({3, 2}, 10), frame({1, 0}, 20, 1, 0), frame({2, 3}, 30)});
  const GifJoinResult renumbered = join_gif_segments({{first, 0}, {second, 1}});
  ASSERT_EQ(renumbered.error, "");
  EXPECT_EQ(shown(renumbered.gif), expected({10, 20, 30}, {RED, GREEN, BLUE, GREEN, GREEN, RED}));
  EXPECT_EQ(local_tables(renumbered.gif), 0);

  // 256 colours in each segment, none shared: no one table holds them, each frame of the
  // second segment carries its segment's table.
  std::vector<std::uint32_t> greys, blues;
  std::vector<int> all;
  for (std::uint32_t i = 0; i < 256; ++i) {
    greys.push_back(i << 16 | i << 8 | i);
    blues.push_back(i << 8 | 0x80);
    all.push_back(static_cast<int>(i));
  }
  std::vector<std::uint32_t> pixels = greys;
  pixels.insert(pixels.end(), blues.begin(), blues.end());
  const std::string grey = tiny_gif(16, 16, greys, {frame(all, 10)});
  const std::string blue = tiny_gif(16, 16, blues, {frame(all, 10), frame(all, 20)});
  const GifJoinResult apart = join_gif_segments({{grey, 0}, {blue, 1}});
  ASSERT_EQ(apart.error, "");
  EXPECT_EQ(shown(apart.gif), expected({10, 20}, pixels));
  EXPECT_EQ(local_tables(apart.gif), 1);
}

TEST(JoinGifSegments, SegmentsThatCannotBeJoinedSayWhy) {
  const std::string gif = tiny_gif(2, 1, FOUR, {frame({0, 0}, 10), frame({1, 1}, 20)});
  const std::string png = "\x89PNG\r\n";
  const std::string cut = gif.substr(0, gif.size() - 5);
  const std::string no_trailer = gif.substr(0, gif.size() - 1);
  const std::string tall = tiny_gif(1, 2, FOUR, {frame({0, 0}, 10)});
  const std::string no_image = tiny_gif(2, 1, FOUR, {});
  const struct {
    std::string input;
    std::vector<GifSegment> segments;
    std::string error;
  } cases[] = {
      {"not a GIF", {{gif, 0}, {png, 1}}, "segment 1 is not a whole GIF: it has no GIF signature"},
      {"cut short", {{cut, 0}}, "segment 0 is not a whole GIF"},
      {"no trailer", {{no_trailer, 0}}, "segment 0 is not a whole GIF: it has no trailer"},
      {"another screen", {{gif, 0}, {tall, 1}}, "segment 1 has a screen of another size"},
      {"nothing to show", {{"", 0}, {no_image, 0}}, "no segment holds a frame"},
  };
  for (const auto& c : cases) {
    const GifJoinResult joined = join_gif_segments(c.segments);
    EXPECT_EQ(joined.error.substr(0, c.error.size()), c.error) << c.input << ": " << joined.error;
    EXPECT_EQ(joined.gif, "") << c.input;
  }
}

// ---- Segments drawn by the real ffmpeg and optimised by the real gifsicle ----

void run_ok(const std::vector<std::string>& args) {
  const ProcessResult result = run_process(args);
  ASSERT_EQ(result.exit_status, 0) << args[0] << " failed: " << result.std_err;
}

class RealSegments : public ::testing::Test {
 protected:
  static constexpr int FRAMES = 30;  // 3 s at 10 fps

  void SetUp() override {
    make_test_video(dir_ / "clip.mp4", 3.0, "160x120", 25);
    run_ok({"ffmpeg", "-v", "error", "-i", (dir_ / "clip.mp4").string(), "-vf",
            "fps=10,scale=80:-1:flags=lanczos,format=bgra", "-c:v", "rawvideo", "-f", "nut",
            frames_});
    run_ok({"ffmpeg", "-v", "error", "-i", frames_, "-vf", "palettegen=stats_mode=diff",
            palette_});
  }

  // The frames [from, to) (to < 0: to the end) drawn with the palette; each one whole and
  // opaque when whole_frames.
  std::string draw(int from, int to, bool whole_frames = false) {
    const std::string path =
        (dir_ / ("drawn-" + std::to_string(from) + "-" + std::to_string(to) + ".gif")).string();
    std::string trim = "trim=start_frame=" + std::to_string(from);
    if (to >= 0) trim += ":end_frame=" + std::to_string(to);
    std::vector<std::string> args = {
        "ffmpeg", "-v",     "error", "-y", "-i", frames_, "-i", palette_, "-lavfi",
        "[0:v]" + trim + "[s];[s][1:v]paletteuse=dither=none:diff_mode=rectangle"};
    if (whole_frames) args.insert(args.end(), {"-gifflags", "0"});
    args.push_back(path);
    run_ok(args);
    return path;
  }

  ScopedTempDir dir_;
  std::string frames_ = (dir_ / "frames.nut").string();
  std::string palette_ = (dir_ / "palette.png").string();
};

TEST_F(RealSegments, JoinShowsWhatTheWholeStretchDrawnAtOnceShows) {
  const std::string whole = draw(0, -1);
  const std::vector<std::string> whole_frames = decoded_gif_frames(whole);
  ASSERT_EQ(whole_frames.size(), static_cast<std::size_t>(FRAMES));
  const struct {
    std::string input;
    int segments;
    bool optimised;
  } cases[] = {
      {"one segment", 1, false},
      {"three segments", 3, false},
      {"seven segments optimised by gifsicle", 7, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> contents;
    std::vector<int> firsts;
    for (int k = 0; k < c.segments; ++k) {
      const int first = k * FRAMES / c.segments;
      const int next = (k + 1) * FRAMES / c.segments;
      const std::string path = draw(k == 0 ? 0 : first - 1, k + 1 == c.segments ? -1 : next + 1);
      if (c.optimised) run_ok({"gifsicle", "-O3", "--batch", path});
      contents.push_back(read_file(path));
      firsts.push_back(first);
    }
    std::vector<GifSegment> segments;
    for (std::size_t k = 0; k < contents.size(); ++k) segments.push_back({contents[k], firsts[k]});
    const GifJoinResult joined = join_gif_segments(segments);
    ASSERT_EQ(joined.error, "") << c.input;
    write_file(dir_ / "joined.gif", joined.gif);
    EXPECT_EQ(decoded_gif_frames(dir_ / "joined.gif"), whole_frames) << c.input;
    // Renumbered to one table, gifsicle's segments add no frame with a table of its own.
    EXPECT_LE(local_tables(joined.gif), local_tables(read_file(whole))) << c.input;
  }
}

TEST_F(RealSegments, SegmentBeforeThatClearsItsFramesHandsOverTheFrameBefore) {
  const std::vector<std::string> whole_frames = decoded_gif_frames(draw(0, -1));
  // Whole frames, each cleared once shown: the same pictures, but the second segment's first
  // own frame (a change) cannot be drawn on the first segment's copy of the frame before.
  const std::string first = draw(0, 16, true);
  run_ok({"gifsicle", "--disposal", "background", "--batch", first});
  const std::string second = draw(14, -1);
  const std::string first_bytes = read_file(first), second_bytes = read_file(second);
  const GifJoinResult joined = join_gif_segments({{first_bytes, 0}, {second_bytes, 15}});
  ASSERT_EQ(joined.error, "");
  write_file(dir_ / "joined.gif", joined.gif);
  EXPECT_EQ(decoded_gif_frames(dir_ / "joined.gif"), whole_frames);
}

}  // namespace
}  // namespace kalvoro
