/*
 * Builds tiny GIFs byte by byte and checks what read_gif_layout reports: the screen size, the
 * bytes before the first frame, the bytes of each frame, and a problem text that is empty on
 * success. The inputs are joined from named pieces, so expected sizes follow from the pieces and
 * broken files are made by cutting them. Each input is read twice, whole and only up to the first
 * image, since the two modes may judge the same bytes differently.
 */
#include "conversion/gif_layout.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kalvoro {
namespace {

// A 1x1 GIF with a two-colour global table, a loop, and two frames each with its delay.
const std::string HEADER = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) +
                           std::string("\x00\x00\x00\xff\xff\xff", 6);
// The lengths are spelled out because the literals hold zero bytes, where a string built from the
// bare literal would end. Here 3 + 11 + 5 = 19.
const std::string LOOP = std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
const std::string CONTROL = std::string("\x21\xF9\x04\x04\x0A\x00\x00\x00", 8);
const std::string IMAGE = std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10) +
                          std::string("\x02\x02\x44\x01\x00", 5);
const std::string FRAME = CONTROL + IMAGE;
const std::string WHOLE = HEADER + LOOP + FRAME + FRAME + ";";

GifLayout layout_of(const std::string& bytes, bool first_image_only) {
  std::istringstream in(bytes);
  return read_gif_layout(in, first_image_only);
}

TEST(ReadGifLayout, CountsTheHeaderAndEachFrame) {
  for (bool first_image_only : {false, true}) {
    SCOPED_TRACE(first_image_only ? "up to the first image" : "whole");
    const GifLayout layout = layout_of(WHOLE, first_image_only);
    EXPECT_EQ(layout.problem, "");
    EXPECT_EQ(layout.width, 1);
    EXPECT_EQ(layout.height, 1);
    EXPECT_EQ(layout.header_bytes, HEADER.size() + LOOP.size());
    // Read up to the first image, the frame is its extensions and the separator.
    const std::vector<std::size_t> frames =
        first_image_only ? std::vector<std::size_t>{CONTROL.size() + 1}
                         : std::vector<std::size_t>{FRAME.size(), FRAME.size()};
    // CONTROL has 8 bytes and IMAGE 15, so a whole read gives {23, 23} and the short one {9}.
    EXPECT_EQ(layout.frame_bytes, frames);
  }
}

TEST(ReadGifLayout, SaysWhyAFileIsNoUsableGif) {
  // Offset 9 cuts within the first 13 bytes, offset 16 within the 6-byte colour table after them.
  // The two problem columns differ just in the last two rows: there the first image is intact, so
  // a read that stops at it does not reach the damage.
  const struct {
    std::string input;
    std::string bytes;
    std::string whole;  // the problem read whole
    std::string first;  // read up to the first image
  } cases[] = {
      {"empty", "", "the file is empty", "the file is empty"},
      {"five bytes", "GIF89", "the file is too short", "the file is too short"},
      {"a PNG", "\x89PNG\r\n\x1a\n", "the file has no GIF signature",
       "the file has no GIF signature"},
      {"cut in the screen", HEADER.substr(0, 9), "the file is cut short", "the file is cut short"},
      {"cut in the global table", HEADER.substr(0, 16), "the file is cut short",
       "the file is cut short"},
      {"no image", HEADER + LOOP + ";", "the GIF holds no image", "the GIF holds no image"},
      {"no image and no trailer", HEADER + LOOP, "the GIF holds no image",
       "the GIF holds no image"},
      {"cut in an extension", HEADER + LOOP.substr(0, 8), "the file is cut short",
       "the file is cut short"},
      {"a byte that begins no block", HEADER + "\x05" + FRAME + ";",
       "the GIF's blocks are broken", "the GIF's blocks are broken"},
      {"cut in the second frame's data", HEADER + FRAME + FRAME.substr(0, FRAME.size() - 2),
       "the file is cut short", ""},
      {"cut off after a frame", HEADER + LOOP + FRAME, "the file is cut short", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layout_of(c.bytes, false).problem, c.whole) << c.input << ", read whole";
    EXPECT_EQ(layout_of(c.bytes, true).problem, c.first) << c.input << ", up to the first image";
  }
}

}  // namespace
}  // namespace kalvoro
