#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <limits>
#include <string>

namespace kalvoro {

constexpr unsigned char GIF_COLOUR_TABLE_FLAG = 0x80;  // in the screen's and an image's flags
constexpr unsigned char GIF_INTERLACE_FLAG = 0x40;     // in an image's flags
constexpr unsigned char GIF_GRAPHIC_CONTROL = 0xF9;    // extension labels
constexpr unsigned char GIF_PLAIN_TEXT = 0x01;
constexpr unsigned char GIF_APPLICATION = 0xFF;

// The bytes of a colour table of the size that flags (a screen's or an image's) give.
constexpr std::size_t gif_table_bytes(unsigned char flags) {
  return 3 * (std::size_t{2} << (flags & 0x07));
}

// The logical screen descriptor and the global colour table.
struct GifScreen {
  int width = 0;
  int height = 0;
  unsigned char flags = 0;
  unsigned char background = 0;  // the background colour's index
  unsigned char aspect = 0;
  std::string global_table;  // 3 bytes a colour; empty when there is none
};

// An image descriptor, its local colour table and the LZW code size its data begins with.
struct GifImage {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  unsigned char flags = 0;
  std::string local_table;  // empty when there is none
  int min_code_size = 0;
};

// Reads the blocks of a GIF from a stream in order, holding no more than the block at hand:
// the data sub-blocks of an extension or an image are handed over or passed as the caller asks.
// After a false or Failed answer, problem() says what is wrong and nothing more can be read.
class GifReader {
 public:
  enum class Block {
    Extension,  // label() tells which; its data follows
    Image,      // read_image() reads its descriptor; its data follows
    Trailer,
    End,     // the stream ended where a block was to begin
    Failed,  // a byte that begins no block
  };

  explicit GifReader(std::istream& in) : in_(in) {}

  // The signature ("GIF87a" or "GIF89a"), the screen descriptor and the global colour table.
  bool read_header();
  const GifScreen& screen() const { return screen_; }

  // Reads the next block's introducer, and an extension's label.
  Block next_block();
  unsigned char label() const { return label_; }

  // Reads an image's descriptor, local colour table and code size, after next_block gave Image.
  bool read_image();
  const GifImage& image() const { return image_; }

  // Reads the data sub-blocks of the block at hand up to their terminator, appending them with
  // their size bytes and the terminator to out unless it is null; fails when they would pass
  // limit bytes.
  bool read_data(std::string* out, std::size_t limit = std::numeric_limits<std::size_t>::max());

  std::uint64_t offset() const { return offset_; }  // the bytes read so far
  const std::string& problem() const { return problem_; }

 private:
  // Reads count bytes into out (appended; none kept when out is null); false at the end.
  bool take(std::size_t count, std::string* out);
  bool cut_short();

  std::istream& in_;
  std::uint64_t offset_ = 0;
  GifScreen screen_;
  GifImage image_;
  unsigned char label_ = 0;
  std::string problem_;
};

}  // namespace kalvoro
