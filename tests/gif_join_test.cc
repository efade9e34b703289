#include "conversion/gif_join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using kalvoro::testing::decoded_gif_frames;
using kalvoro::testing::ScopedTempDir;
using kalvoro::testing::write_file;

// ---- Hand-made GIFs ----

struct TinyFrame {
  std::vector<int> pixels;  // colour indices, row by row
  int delay;                // hundredths of a second
  int disposal;             // 1 leaves the frame in place, 2 clears it to the background
  std::optional<int> transparent;
  bool interlaced = false;  // the rows are stored in interlaced order
  int left = 0;             // the columns it covers, from left; 0: all of them
  int columns = 0;
};

TinyFrame frame(std::vector<int> pixels, int delay, int disposal = 1,
                std::optional<int> transparent = std::nullopt) {
  return {std::move(pixels), delay, disposal, transparent};
}

// The rows of a height-row image in the order an interlaced GIF stores them.
std::vector<int> interlaced_rows(int height) {
  std::vector<int> rows;
  for (const auto& [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
    for (int row = start; row < height; row += step) rows.push_back(row);
  }
  return rows;
}

// A GIF of width x height frames (each over the whole screen, or the columns it says), looping,
// whose image data puts a clear code before every pixel: the code width then never grows, which keeps this writer trivially right.
std::string tiny_gif(int width, int height, const std::vector<std::uint32_t>& colours,
                     const std::vector<TinyFrame>& frames, int background = 0) {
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
  gif += static_cast<char>(background);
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
    const int columns = frame.columns == 0 ? width : frame.columns;
    put16(frame.left);
    put16(0);
    put16(columns);
    put16(height);
    gif += frame.interlaced ? '\x40' : '\0';
    std::vector<int> rows(static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row) rows[static_cast<std::size_t>(row)] = row;
    if (frame.interlaced) rows = interlaced_rows(height);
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
    for (int row : rows) {
      for (int x = 0; x < columns; ++x) {
        code(clear);
        code(frame.pixels[static_cast<std::size_t>(row * columns + x)]);
      }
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

constexpr std::uint32_t RED = 0xE00000, GREEN = 0x00D000, BLUE = 0x0000C0, YELLOW = 0xF0F000;
const std::vector<std::uint32_t> FOUR = {RED, GREEN, BLUE, YELLOW};

// What a GIF shows in each hundredth of a second, as the real ffmpeg decodes it: the RGBA
// bytes of the picture then.
std::vector<std::string> timeline(const fs::path& gif) {
  const ProcessResult pixels =
      run_process({"ffmpeg", "-v", "error", "-i", gif.string(), "-fps_mode", "passthrough",
                   "-pix_fmt", "rgba", "-f", "rawvideo", "-"});
  EXPECT_EQ(pixels.exit_status, 0) << pixels.std_err;
  const std::vector<std::string> frames = decoded_gif_frames(gif);
  std::vector<std::string> shown;
  if (frames.empty()) return shown;
  const std::size_t frame_bytes = pixels.std_out.size() / frames.size();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const int delay = std::stoi(frames[i].substr(frames[i].find(", ") + 2));
    shown.insert(shown.end(), static_cast<std::size_t>(delay),
                 pixels.std_out.substr(i * frame_bytes, frame_bytes));
  }
  return shown;
}

// The timeline of frames drawn alone, whole and opaque, one after another.
std::vector<std::string> expected_timeline(const std::vector<std::uint32_t>& colours,
                                           const std::vector<std::vector<int>>& pictures,
                                           const std::vector<int>& delays) {
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    std::string rgba;
    for (int index : pictures[i]) {
      const std::uint32_t colour = colours[static_cast<std::size_t>(index)];
      rgba += {static_cast<char>(colour >> 16), static_cast<char>(colour >> 8),
               static_cast<char>(colour), '\xff'};
    }
    shown.insert(shown.end(), static_cast<std::size_t>(delays[i]), rgba);
  }
  return shown;
}

// The number of frames that carry a colour table of their own, as gifsicle reports them.
int local_tables(const fs::path& gif) {
  const std::string info = run_process({"gifsicle", "--info", gif.string()}).std_out;
  int count = 0;
  for (std::size_t at = info.find("local color table"); at != std::string::npos;
       at = info.find("local color table", at + 1)) {
    ++count;
  }
  return count;
}

// The segments' files in a folder of their own, and the join of them.
class Segments {
 public:
  // Segment k's drawn (and, when given, optimised) bytes; "" writes no file.
  void add(const std::string& drawn, const std::string& optimised, long long first_frame) {
    const std::string k = std::to_string(segments_.size());
    GifSegment segment{(dir_ / ("drawn-" + k + ".gif")).string(), "", first_frame};
    if (!drawn.empty()) write_file(segment.drawn_path, drawn);
    if (!optimised.empty()) {
      segment.optimised_path = (dir_ / ("optimised-" + k + ".gif")).string();
      write_file(segment.optimised_path, optimised);
    }
    segments_.push_back(segment);
  }
  GifJoinResult join(int width) const { return join_gif_segments(segments_, width, output()); }
  std::string output() const { return (dir_ / "joined.gif").string(); }
  std::vector<std::string> shown() const { return timeline(output()); }

 private:
  ScopedTempDir dir_;
  std::vector<GifSegment> segments_;
};

// ---- A stretch cut into segments as the plan cuts it ----

struct Stretch {
  std::string input;
  std::vector<std::vector<int>> pictures;  // each frame's pixels (2x1, indices of FOUR)
  std::vector<int> delays;
  int segments;
};

// Frames [from, to) of the stretch as ffmpeg draws them: each with its delay, but the last with
// an odd one when it is the copy of the frame after, so that a copy that leaks in shows.
std::vector<TinyFrame> drawn_frames(const Stretch& s, std::size_t from, std::size_t to,
                                    bool ends_with_copy) {
  std::vector<TinyFrame> frames;
  for (std::size_t i = from; i < to; ++i) {
    frames.push_back(frame(s.pictures[i], ends_with_copy && i + 1 == to ? 99 : s.delays[i]));
  }
  return frames;
}

// Identical frames in a row merged into one that lasts as long as they did, as gifsicle does.
std::vector<TinyFrame> merged(const std::vector<TinyFrame>& frames) {
  std::vector<TinyFrame> result;
  for (const TinyFrame& f : frames) {
    if (!result.empty() && result.back().pixels == f.pixels) {
      result.back().delay += f.delay;
    } else {
      result.push_back(f);
    }
  }
  return result;
}

TEST(JoinGifSegments, EachMomentIsShownAsTheStretchShowsItWhateverTheFilesMerged) {
  const std::vector<int> A = {0, 0}, B = {1, 1}, C = {2, 2}, D = {3, 3}, E = {0, 1}, F = {2, 3};
  const std::vector<int> delays = {7, 6, 7, 7, 6, 7, 7, 6, 7, 7, 6, 7};
  const Stretch stretches[] = {
      {"still, one segment", {A, A, A, A, A, A}, delays, 1},
      {"still, three segments", {A, A, A, A, A, A, A, A, A}, delays, 3},
      {"still then moving", {A, A, A, A, B, C, D, E, F}, delays, 3},
      {"moving then still", {A, B, C, D, E, E, E, E, E}, delays, 3},
      {"one still frame mid-motion", {A, B, C, C, D, E, F, A, B}, delays, 3},
      {"still across each boundary", {A, B, B, B, C, C, C, D, D, E, E, F}, delays, 4},
      {"moving, four segments", {A, B, C, D, E, F, A, B, C, D, E, F}, delays, 4},
  };
  for (const Stretch& s : stretches) {
    for (bool optimised : {false, true}) {
      SCOPED_TRACE(s.input + (optimised ? ", optimised" : ", as drawn"));
      Segments segments;
      const std::size_t n = s.pictures.size();
      for (int k = 0; k < s.segments; ++k) {
        const std::size_t first = k * n / s.segments, next = (k + 1) * n / s.segments;
        const bool last = k + 1 == s.segments;
        const std::vector<TinyFrame> drawn =
            drawn_frames(s, k == 0 ? first : first - 1, last ? n : next + 1, !last);
        segments.add(tiny_gif(2, 1, FOUR, drawn),
                     optimised ? tiny_gif(2, 1, FOUR, merged(drawn)) : "",
                     static_cast<long long>(first));
      }
      const GifJoinResult joined = segments.join(2);
      ASSERT_EQ(joined.error, "");
      EXPECT_EQ(joined.notes, std::vector<std::string>{});
      const std::vector<int> stretch_delays(s.delays.begin(), s.delays.begin() + n);
      EXPECT_EQ(segments.shown(), expected_timeline(FOUR, s.pictures, stretch_delays));
    }
  }
}

TEST(JoinGifSegments, SegmentsAfterTheStretchEndsAreLeftOut) {
  // Six frames in segments that own 0-2, 3-5 and 6-8.
  const std::vector<std::vector<int>> pictures = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {0, 1}, {2, 3}};
  const std::vector<int> delays = {7, 6, 7, 7, 6, 7};
  const Stretch six = {"", pictures, delays, 2};
  const std::vector<TinyFrame> first = drawn_frames(six, 0, 4, true);
  const std::vector<TinyFrame> second = drawn_frames(six, 2, 6, false);
  std::vector<TinyFrame> second_and_copy = second;
  second_and_copy.push_back(frame({3, 0}, 99));
  const struct {
    std::string input;
    std::vector<TinyFrame> second;
    std::vector<std::string> after;  // the files of the segments after it
  } cases[] = {
      {"the second ends the stretch, the third holds its copy, the fourth nothing", second,
       {tiny_gif(2, 1, FOUR, {frame(pictures[5], 7)}), ""}},
      {"the second goes on, but the third holds only its copy", second_and_copy,
       {tiny_gif(2, 1, FOUR, {frame(pictures[5], 7)})}},
      {"the second goes on, but the third is missing", second_and_copy, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Segments segments;
    segments.add(tiny_gif(2, 1, FOUR, first), "", 0);
    segments.add(tiny_gif(2, 1, FOUR, c.second), "", 3);
    for (std::size_t k = 0; k < c.after.size(); ++k) {
      segments.add(c.after[k], "", static_cast<long long>(6 + 3 * k));
    }
    const GifJoinResult joined = segments.join(2);
    ASSERT_EQ(joined.error, "");
    EXPECT_EQ(segments.shown(), expected_timeline(FOUR, pictures, delays));
  }
}

TEST(JoinGifSegments, FramesOfNoDelayAreTakenByNumberFromTheDrawnFiles) {
  // At more than 100 frames a second some frames last no time; here the last of segment 0 and
  // so segment 1's copy of it. Times cannot tell them from the frame after.
  const Stretch six = {"", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {0, 1}, {2, 3}}, {1, 1, 0, 1, 1, 1}, 2};
  const std::string first = tiny_gif(2, 1, FOUR, drawn_frames(six, 0, 4, true));
  const std::string second = tiny_gif(2, 1, FOUR, drawn_frames(six, 2, 6, false));
  Segments segments;
  segments.add(first, first, 0);
  segments.add(second, second, 3);
  const GifJoinResult joined = segments.join(2);
  ASSERT_EQ(joined.error, "");
  EXPECT_EQ(joined.notes.size(), 2u);
  for (const std::string& note : joined.notes) {
    EXPECT_NE(note.find("frames of no delay cannot be told apart by time"), std::string::npos)
        << note;
  }
  ScopedTempDir dir;
  write_file(dir / "stretch.gif", tiny_gif(2, 1, FOUR, drawn_frames(six, 0, 6, false)));
  EXPECT_EQ(decoded_gif_frames(segments.output()), decoded_gif_frames(dir / "stretch.gif"));
}

TEST(JoinGifSegments, FirstOwnFrameDrawnAsAChangeGetsTheScreenItWasDrawnOn) {
  // Segment 1's first own frame leaves its left pixel transparent, showing the copy of frame 1
  // beneath it. Segment 0's own frame 1 is cleared after it is shown, so segment 1 takes over
  // at its copy, which covers the screen.
  const std::string first =
      tiny_gif(2, 1, FOUR, {frame({0, 0}, 10), frame({1, 1}, 20, 2), frame({2, 2}, 99)});
  const std::string second =
      tiny_gif(2, 1, FOUR, {frame({1, 1}, 20), frame({3, 2}, 30, 1, 3), frame({3, 3}, 40)});
  const std::vector<std::vector<int>> shown = {{0, 0}, {1, 1}, {1, 2}, {3, 3}};
  for (bool optimised : {false, true}) {
    SCOPED_TRACE(optimised ? "optimised" : "as drawn");
    Segments segments;
    segments.add(first, "", 0);
    segments.add(second, optimised ? second : "", 2);
    const GifJoinResult joined = segments.join(2);
    ASSERT_EQ(joined.error, "");
    EXPECT_EQ(segments.shown(), expected_timeline(FOUR, shown, {10, 20, 30, 40}));
  }
}

TEST(JoinGifSegments, FramesThatClearOtherAreasDoNotHandOver) {
  // Both clear their frame once shown, but segment 0's last own frame covers only the left
  // pixel: the right one stays on its screen, while segment 1's copy clears both. Segment 1's
  // first own frame shows the right pixel through, so it must take over at its copy.
  TinyFrame left_only = frame({1}, 20, 2);
  left_only.columns = 1;
  Segments segments;
  segments.add(tiny_gif(2, 1, FOUR, {frame({0, 3}, 10), left_only, frame({2, 2}, 99)}), "", 0);
  const std::string second =
      tiny_gif(2, 1, FOUR, {frame({1, 3}, 20, 2), frame({2, 0}, 30, 1, 0), frame({3, 3}, 40)});
  segments.add(second, "", 2);
  ASSERT_EQ(segments.join(2).error, "");
  const std::vector<std::string> shown = segments.shown();
  ASSERT_EQ(shown.size(), 100u);
  // From its copy on, segment 1 shows what it shows alone.
  Segments alone;
  alone.add(second, "", 0);
  ASSERT_EQ(alone.join(2).error, "");
  const std::vector<std::string> second_shown = alone.shown();
  EXPECT_EQ(std::vector<std::string>(shown.begin() + 10, shown.end()), second_shown);
}

// Noise, whose codes soon fill the table and reach 12 bits, as ffmpeg draws it and gifsicle
// optimises it.
TEST(JoinGifSegments, CodesOfEveryWidthAreRead) {
  ScopedTempDir dir;
  const std::string drawn = (dir / "noise.gif").string();
  const std::string optimised = (dir / "noise.optimised.gif").string();
  ASSERT_EQ(run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                         "nullsrc=s=160x120:r=10:d=0.3,geq=lum='random(1)*255':cb=128:cr=128",
                         "-pix_fmt", "gray", drawn})
                .exit_status,
            0);
  ASSERT_EQ(run_process({"gifsicle", "-O3", drawn, "-o", optimised}).exit_status, 0);
  const GifJoinResult joined =
      join_gif_segments({{drawn, optimised, 0}}, 160, (dir / "joined.gif").string());
  ASSERT_EQ(joined.error, "");
  EXPECT_EQ(joined.notes, std::vector<std::string>{});
  EXPECT_EQ(timeline(dir / "joined.gif"), timeline(drawn));
}

TEST(JoinGifSegments, FilesThatCannotFollowTheSegmentBeforeGiveWayToDrawnOnes) {
  const std::string first = tiny_gif(2, 1, FOUR, {frame({0, 0}, 10), frame({1, 1}, 20),
                                                  frame({2, 2}, 99)});
  // Restores the screen to what it was before its own last frame: nothing can follow it.
  const std::string first_restoring = tiny_gif(2, 1, FOUR, {frame({0, 0}, 10),
                                                            frame({1, 1}, 20, 3),
                                                            frame({2, 2}, 99)});
  const std::string second = tiny_gif(2, 1, FOUR, {frame({1, 1}, 20), frame({2, 2}, 30),
                                                   frame({3, 3}, 40)});
  // Its copy of frame 1 shows a transparent pixel, so it cannot take over at its first frame;
  // merged with its first own frame, it cannot take over where its own time begins either.
  const std::string second_see_through = tiny_gif(
      2, 1, FOUR, {frame({1, 2}, 20, 1, 2), frame({2, 2}, 30), frame({3, 3}, 40)});
  const std::string second_merged =
      tiny_gif(2, 1, FOUR, {frame({1, 2}, 50, 1, 2), frame({3, 3}, 40)});
  const std::vector<std::string> whole =
      expected_timeline(FOUR, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {10, 20, 30, 40});
  const struct {
    std::string input;
    std::string first_drawn, first_optimised, second_drawn, second_optimised;
    std::string note;  // the start of the one note
  } cases[] = {
      {"the second's optimised file cannot follow", first, first, second, second_merged,
       "segment 1 is joined as drawn, as its optimised file cannot be used: it cannot follow the "
       "segment before"},
      {"no file can follow the first's optimised file", first, first_restoring,
       second_see_through, second_see_through, "the segments are joined as drawn: segment 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Segments segments;
    segments.add(c.first_drawn, c.first_optimised, 0);
    segments.add(c.second_drawn, c.second_optimised, 2);
    const GifJoinResult joined = segments.join(2);
    ASSERT_EQ(joined.error, "");
    ASSERT_EQ(joined.notes.size(), 1u);
    EXPECT_EQ(joined.notes[0].rfind(c.note, 0), 0u) << joined.notes[0];
    EXPECT_EQ(segments.shown(), whole);
  }

  // With no file that can follow, nothing is written.
  Segments stuck;
  stuck.add(first_restoring, "", 0);
  stuck.add(second_see_through, "", 2);
  EXPECT_EQ(stuck.join(2).error,
            "segment 1 as drawn: it cannot follow the segment before as it shows");
  EXPECT_FALSE(fs::exists(stuck.output()));
}

TEST(JoinGifSegments, FilesWithTablesOfTheirOwnShowTheirColours) {
  // The second segment numbers the same colours the other way round and marks its unused index
  // 0 transparent; renumbered, it needs no table of its own.
  const std::vector<std::uint32_t> reversed = {YELLOW, BLUE, GREEN, RED};
  Segments renumbered;
  renumbered.add(tiny_gif(2, 1, FOUR, {frame({0, 1}, 10), frame({2, 1}, 99)}), "", 0);
  renumbered.add(tiny_gif(2, 1, reversed, {frame({3, 2}, 10), frame({1, 0}, 20, 1, 0),
                                           frame({2, 3}, 30)}),
                 "", 1);
  ASSERT_EQ(renumbered.join(2).error, "");
  EXPECT_EQ(renumbered.shown(), expected_timeline(FOUR, {{0, 1}, {2, 1}, {1, 0}},
                                                  {10, 20, 30}));
  EXPECT_EQ(local_tables(renumbered.output()), 0);

  // 256 colours in each segment, none shared: no one table holds them, and the second
  // segment's frames carry its table, interlaced as they were.
  std::vector<std::uint32_t> greys, blues, both;
  std::vector<int> all;
  for (std::uint32_t i = 0; i < 256; ++i) {
    greys.push_back(i << 16 | i << 8 | i);
    blues.push_back(i << 8 | 0x80);
    all.push_back(static_cast<int>(i));
  }
  both = greys;
  both.insert(both.end(), blues.begin(), blues.end());
  std::vector<int> all_blues = all;
  for (int& index : all_blues) index += 256;
  TinyFrame interlaced = frame(all, 20);
  interlaced.interlaced = true;
  Segments apart;
  apart.add(tiny_gif(16, 16, greys, {frame(all, 10), frame(all, 99)}), "", 0);
  apart.add(tiny_gif(16, 16, blues, {frame(all, 10), interlaced}), "", 1);
  ASSERT_EQ(apart.join(16).error, "");
  EXPECT_EQ(apart.shown(), expected_timeline(both, {all, all_blues}, {10, 20}));
  EXPECT_EQ(local_tables(apart.output()), 1);

  // 128 colours in each: 256 in all leave no index for transparency in one table.
  std::vector<int> halves(256);
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<int>(i % 128);
  std::vector<int> halves_blue = halves;
  for (int& index : halves_blue) index += 256;
  Segments full;
  full.add(tiny_gif(16, 16, greys, {frame(halves, 10), frame(halves, 99)}), "", 0);
  full.add(tiny_gif(16, 16, blues, {frame(halves, 10), frame(halves, 20)}), "", 1);
  ASSERT_EQ(full.join(16).error, "");
  EXPECT_EQ(full.shown(), expected_timeline(both, {halves, halves_blue}, {10, 20}));
  EXPECT_EQ(local_tables(full.output()), 1);
}

TEST(JoinGifSegments, RenumberedScreenClearsToNoColourOfAnyFrame) {
  // Frames cleared to the background once shown, a colour no frame uses in each segment.
  // Renumbered to one table, the cleared screen must show no colour of the frames either.
  const std::vector<std::uint32_t> reversed = {YELLOW, BLUE, GREEN, RED};
  Segments segments;
  segments.add(tiny_gif(2, 1, FOUR, {frame({1, 2}, 10, 2), frame({2, 1}, 99, 2)}, 0), "", 0);
  segments.add(tiny_gif(2, 1, reversed, {frame({2, 1}, 10, 2, 3), frame({3, 1}, 20, 2, 3)}, 3),
               "", 1);
  ASSERT_EQ(segments.join(2).error, "");
  const std::vector<std::string> shown = segments.shown();
  ASSERT_EQ(shown.size(), 30u);
  // The last frame leaves its left pixel transparent, over the screen cleared by the one before.
  const std::string last = shown.back();
  EXPECT_EQ(last.substr(4), std::string("\x00\x00\xc0\xff", 4));
  for (std::uint32_t colour : FOUR) {
    EXPECT_NE(last.substr(0, 3), std::string({static_cast<char>(colour >> 16),
                                              static_cast<char>(colour >> 8),
                                              static_cast<char>(colour)}));
  }
}

// ---- Damaged files ----

// Ways a segment's file can be damaged; each keeps the file's length where it can.
struct Damage {
  std::string input;
  std::function<std::string(std::string)> apply;
  std::string problem;  // what the join says of the file
  bool refused_as_drawn = true;  // a drawn file so damaged is refused too
};

// A damage that sets the byte at offset from the first image's separator (its descriptor: left,
// top, width, height, flags; then the code size, a sub-block's size and the first bytes of data).
std::function<std::string(std::string)> first_image_byte(std::size_t offset, char value) {
  return [=](std::string gif) {
    gif[gif.find(std::string("\x2C\x00\x00\x00\x00", 5)) + offset] = value;
    return gif;
  };
}

// A damage that keeps the screen's flags in mask and removes count bytes of its global table
// from at (the table begins at 13).
std::function<std::string(std::string)> cut_table(unsigned char mask, std::size_t at,
                                                  std::size_t count) {
  return [=](std::string gif) {
    gif[10] = static_cast<char>(static_cast<unsigned char>(gif[10]) & mask);
    return gif.erase(at, count);
  };
}

std::vector<Damage> damages() {
  return {
      {"cut short", [](std::string gif) { return gif.substr(0, gif.size() - 6); },
       "not a whole GIF: the file is cut short"},
      {"no GIF", [](std::string) { return std::string("\x89PNG\r\n\x1a\n", 8); },
       "not a whole GIF: the file has no GIF signature"},
      {"a 65535x65535 screen",
       [](std::string gif) { return gif.replace(6, 4, "\xff\xff\xff\xff"); },
       "a screen of 65535x65535, not 2x1"},
      // Its codes are clear, 1, clear, 1, end (3 bits each); the code after the first clear
      // becomes 6, no entry yet, or the second 1 becomes the end.
      {"a code not in the table", first_image_byte(12, 0x74),
       "an image does not decode: its codes are broken"},
      {"one pixel short", first_image_byte(13, 0x5B),
       "an image does not decode: its codes give fewer pixels than it has"},
      {"one pixel too many", first_image_byte(5, 0x01),
       "an image does not decode: its codes give more pixels than it has"},
      // A table of two colours where the frames use four, or none at all.
      {"colours past the table", cut_table(0xF8, 19, 6), "an image uses colours its table lacks"},
      {"an image past the screen's edge", first_image_byte(1, 0x01),
       "an image lies outside the screen"},
      {"no colour table", cut_table(0x7F, 13, 12), "an image has no colour table"},
      {"a malformed graphic control", [](std::string gif) {
         const std::size_t at = gif.find("\x21\xF9\x04");
         gif[at + 2] = '\x03';
         return gif;
       },
       "not a whole GIF"},
      {"another length", [](std::string gif) {
         gif[gif.rfind("\x21\xF9\x04") + 4] = 41;
         return gif;
       },
       "it lasts 91 hundredths, not 90", false},
  };
}

TEST(JoinGifSegments, DamagedOptimisedFileGivesWayToTheDrawnOneAndADamagedDrawnOneFails) {
  const std::string first = tiny_gif(2, 1, FOUR, {frame({0, 0}, 10), frame({1, 1}, 20),
                                                  frame({2, 2}, 99)});
  const std::string second = tiny_gif(2, 1, FOUR, {frame({1, 1}, 20), frame({2, 2}, 30),
                                                   frame({3, 3}, 40)});
  const std::vector<std::string> whole =
      expected_timeline(FOUR, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {10, 20, 30, 40});
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.input);
    Segments optimised;
    optimised.add(first, first, 0);
    optimised.add(second, d.apply(second), 2);
    const GifJoinResult fell_back = optimised.join(2);
    ASSERT_EQ(fell_back.error, "");
    ASSERT_EQ(fell_back.notes.size(), 1u);
    EXPECT_NE(fell_back.notes[0].find("segment 1 is joined as drawn"), std::string::npos);
    EXPECT_NE(fell_back.notes[0].find(d.problem), std::string::npos) << fell_back.notes[0];
    EXPECT_EQ(optimised.shown(), whole);
    if (!d.refused_as_drawn) continue;

    // A drawn file that is so damaged has nothing to give way to.
    Segments drawn;
    drawn.add(first, first, 0);
    drawn.add(d.apply(second), "", 2);
    const GifJoinResult refused = drawn.join(2);
    EXPECT_EQ(refused.error.rfind("segment 1 as drawn", 0), 0u) << refused.error;
    EXPECT_NE(refused.error.find(d.problem), std::string::npos) << refused.error;
    EXPECT_FALSE(fs::exists(drawn.output()));
  }
}

TEST(JoinGifSegments, FilesThatCannotBeJoinedSayWhy) {
  const std::string gif = tiny_gif(2, 1, FOUR, {frame({0, 0}, 10), frame({1, 1}, 20)});
  const struct {
    std::string input;
    std::vector<std::string> drawn;
    int width;
    std::string error;
  } cases[] = {
      {"a screen narrower than asked", {gif}, 3,
       "segment 0 as drawn has a screen of 2x1, not 3 pixels wide"},
      {"another screen", {gif, tiny_gif(1, 2, FOUR, {frame({0, 0}, 10), frame({0, 0}, 10)})}, 2,
       "segment 1 as drawn has a screen of 1x2, not 2x1"},
      {"no file", {"", gif}, 2, "no segment holds a frame"},
      {"a GIF without images", {tiny_gif(2, 1, FOUR, {})}, 2, "no segment holds a frame"},
  };
  for (const auto& c : cases) {
    Segments segments;
    for (std::size_t k = 0; k < c.drawn.size(); ++k) {
      segments.add(c.drawn[k], "", static_cast<long long>(k));
    }
    const GifJoinResult joined = segments.join(c.width);
    EXPECT_EQ(joined.error, c.error) << c.input;
    EXPECT_FALSE(fs::exists(segments.output())) << c.input;
  }
}

// ---- Segments drawn by the real ffmpeg and optimised by the real gifsicle ----

void run_ok(const std::vector<std::string>& args) {
  const ProcessResult result = run_process(args);
  ASSERT_EQ(result.exit_status, 0) << args[0] << " failed: " << result.std_err;
}

// The picture (md5) shown in each hundredth of a second.
std::vector<std::string> pictures_in_time(const fs::path& gif) {
  std::vector<std::string> shown;
  for (const std::string& frame : decoded_gif_frames(gif)) {
    const std::size_t first = frame.find(", "), second = frame.rfind(", ");
    const int delay = std::stoi(frame.substr(first + 2, second - first - 2));
    shown.insert(shown.end(), static_cast<std::size_t>(delay), frame.substr(second + 2));
  }
  return shown;
}

class RealSegments : public ::testing::Test {
 protected:
  static constexpr int FRAMES = 30;  // 3 s at 10 fps

  void SetUp() override {
    // A clip that holds still for its second second, stored losslessly.
    run_ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
            "testsrc=duration=3:size=160x120:rate=25,loop=loop=24:size=1:start=25,"
            "setpts=N/25/TB,trim=duration=3",
            "-c:v", "ffv1", (dir_ / "clip.mkv").string()});
    run_ok({"ffmpeg", "-v", "error", "-i", (dir_ / "clip.mkv").string(), "-vf",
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

  std::string optimise(const std::string& drawn, const std::vector<std::string>& options) {
    const std::string path = drawn + ".optimised.gif";
    std::vector<std::string> args = {"gifsicle"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {drawn, "-o", path});
    run_ok(args);
    return path;
  }

  ScopedTempDir dir_;
  std::string frames_ = (dir_ / "frames.nut").string();
  std::string palette_ = (dir_ / "palette.png").string();
};

TEST_F(RealSegments, JoinShowsWhatTheWholeStretchDrawnAtOnceShows) {
  const std::string whole = draw(0, -1);
  const std::vector<std::string> whole_shown = pictures_in_time(whole);
  ASSERT_EQ(decoded_gif_frames(whole).size(), static_cast<std::size_t>(FRAMES));
  const struct {
    std::string input;
    int segments;
    bool optimised;
  } cases[] = {
      {"one segment", 1, false},
      {"three segments", 3, false},
      {"seven segments optimised by gifsicle", 7, true},
      {"four segments optimised by gifsicle", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<GifSegment> segments;
    for (int k = 0; k < c.segments; ++k) {
      const int first = k * FRAMES / c.segments;
      const int next = (k + 1) * FRAMES / c.segments;
      const std::string drawn = draw(k == 0 ? 0 : first - 1, k + 1 == c.segments ? -1 : next + 1);
      segments.push_back({drawn, c.optimised ? optimise(drawn, {"-O3"}) : "", first});
    }
    const GifJoinResult joined = join_gif_segments(segments, 80, (dir_ / "joined.gif").string());
    ASSERT_EQ(joined.error, "");
    EXPECT_EQ(joined.notes, std::vector<std::string>{});
    EXPECT_EQ(pictures_in_time(dir_ / "joined.gif"), whole_shown);
    // gifsicle merged the still second's frames.
    if (c.optimised) {
      EXPECT_LT(decoded_gif_frames(dir_ / "joined.gif").size(), 25u);
    }
    // Renumbered to one table, gifsicle's segments add no frame with a table of its own.
    EXPECT_LE(local_tables(dir_ / "joined.gif"), local_tables(whole));
  }
}

TEST_F(RealSegments, SegmentBeforeThatClearsItsFramesHandsOverAtTheFrameBefore) {
  const std::vector<std::string> whole_shown = pictures_in_time(draw(0, -1));
  // Whole frames, each cleared once shown: the same pictures, but the second segment's first
  // own frame (a change) cannot be drawn on the first segment's copy of the frame before.
  const std::string first = draw(0, 16, true);
  const std::string cleared = optimise(first, {"--disposal", "background"});
  const GifJoinResult joined =
      join_gif_segments({{first, cleared, 0}, {draw(14, -1), "", 15}}, 80,
                        (dir_ / "joined.gif").string());
  ASSERT_EQ(joined.error, "");
  EXPECT_EQ(pictures_in_time(dir_ / "joined.gif"), whole_shown);
}

}  // namespace
}  // namespace kalvoro
