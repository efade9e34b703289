#include "conversion/gif_layout.h"

#include <fstream>
#include <string_view>

namespace kalvoro {
namespace {

constexpr int IMAGE_SEPARATOR = 0x2C;
constexpr int EXTENSION_INTRODUCER = 0x21;
constexpr int TRAILER = 0x3B;
constexpr int GRAPHIC_CONTROL = 0xF9;
constexpr int END = std::char_traits<char>::eof();

// Skips a chain of data sub-blocks (each a size byte and that many bytes, ended by size 0);
// gives the bytes skipped, or -1 when the stream ends first.
long long skip_sub_blocks(std::istream& in) {
  long long skipped = 0;
  for (;;) {
    const int size = in.get();
    if (size == END) return -1;
    ++skipped;
    if (size == 0) return skipped;
    in.ignore(size);
    if (in.gcount() != size) return -1;
    skipped += size;
  }
}

// Skips a colour table of the size that flags give; false when the stream ends first.
bool skip_colour_table(std::istream& in, int flags, std::size_t& counted) {
  if ((flags & 0x80) == 0) return true;
  const std::streamsize table = 3 * (std::streamsize{2} << (flags & 0x07));
  in.ignore(table);
  counted += static_cast<std::size_t>(in.gcount());
  return in.gcount() == table;
}

}  // namespace

GifLayout read_gif_layout(std::istream& in, bool first_image_only) {
  GifLayout layout;
  unsigned char header[13] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  if (in.gcount() < 6) {
    layout.problem = in.gcount() == 0 ? "the file is empty" : "the file is too short";
    return layout;
  }
  const std::string_view signature(reinterpret_cast<const char*>(header), 6);
  if (signature != "GIF87a" && signature != "GIF89a") {
    layout.problem = "the file has no GIF signature";
    return layout;
  }
  if (in.gcount() < static_cast<std::streamsize>(sizeof header)) {
    layout.problem = "the file is cut short";
    return layout;
  }
  layout.width = header[6] | (header[7] << 8);
  layout.height = header[8] | (header[9] << 8);
  layout.header_bytes = sizeof header;
  if (!skip_colour_table(in, header[10], layout.header_bytes)) {
    layout.problem = "the file is cut short";
    return layout;
  }
  std::size_t pending = 0;  // extensions that belong to the next frame
  for (;;) {
    const int block = in.get();
    if (block == IMAGE_SEPARATOR) {
      if (first_image_only) {
        layout.frame_bytes.push_back(pending + 1);
        return layout;
      }
      unsigned char descriptor[9];
      in.read(reinterpret_cast<char*>(descriptor), sizeof descriptor);
      std::size_t frame = pending + 1 + static_cast<std::size_t>(in.gcount());
      pending = 0;
      if (in.gcount() != sizeof descriptor || !skip_colour_table(in, descriptor[8], frame) ||
          in.get() == END) {  // the LZW minimum code size
        layout.problem = "the file is cut short";
        return layout;
      }
      const long long data = skip_sub_blocks(in);
      if (data < 0) {
        layout.problem = "the file is cut short";
        return layout;
      }
      layout.frame_bytes.push_back(frame + 1 + static_cast<std::size_t>(data));
      continue;
    }
    if (block == EXTENSION_INTRODUCER) {
      const int label = in.get();
      const long long data = label == END ? -1 : skip_sub_blocks(in);
      if (data < 0) {
        layout.problem = "the file is cut short";
        return layout;
      }
      // A graphic control (the delay) goes with the frame after it; the loop and comments
      // before the first frame go with the header.
      const bool of_the_header = label != GRAPHIC_CONTROL && layout.frame_bytes.empty();
      (of_the_header ? layout.header_bytes : pending) += 2 + static_cast<std::size_t>(data);
      continue;
    }
    if (block == TRAILER || block == END) {
      if (layout.frame_bytes.empty()) {
        layout.problem = "the GIF holds no image";
      } else if (block == END) {
        layout.problem = "the file is cut short";
      }
      return layout;
    }
    layout.problem = "the GIF's blocks are broken";
    return layout;
  }
}

std::string why_not_a_gif(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return "no file was written";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "the file cannot be read";
  return read_gif_layout(in, /*first_image_only=*/true).problem;
}

}  // namespace kalvoro
