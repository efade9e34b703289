#include "conversion/gif_layout.h"

#include <fstream>

#include "conversion/gif_reader.h"

namespace kalvoro {

GifLayout read_gif_layout(std::istream& in, bool first_image_only) {
  GifLayout layout;
  GifReader gif(in);
  if (!gif.read_header()) {
    layout.problem = gif.problem();
    return layout;
  }
  layout.width = gif.screen().width;
  layout.height = gif.screen().height;
  layout.header_bytes = gif.offset();
  std::size_t pending = 0;  // extensions that belong to the next frame
  for (;;) {
    const std::uint64_t block_start = gif.offset();
    switch (gif.next_block()) {
      case GifReader::Block::Image:
        if (first_image_only) {
          layout.frame_bytes.push_back(pending + 1);
          return layout;
        }
        if (!gif.read_image() || !gif.read_data(nullptr)) {
          layout.problem = gif.problem();
          return layout;
        }
        layout.frame_bytes.push_back(pending + (gif.offset() - block_start));
        pending = 0;
        break;
      case GifReader::Block::Extension: {
        if (!gif.read_data(nullptr)) {
          layout.problem = gif.problem();
          return layout;
        }
        // A graphic control (the delay) goes with the frame after it; the loop and comments
        // before the first frame go with the header.
        const bool of_the_header =
            gif.label() != GIF_GRAPHIC_CONTROL && layout.frame_bytes.empty();
        (of_the_header ? layout.header_bytes : pending) += gif.offset() - block_start;
        break;
      }
      case GifReader::Block::Trailer:
        if (layout.frame_bytes.empty()) layout.problem = "the GIF holds no image";
        return layout;
      case GifReader::Block::End:
        layout.problem = layout.frame_bytes.empty() ? "the GIF holds no image" : gif.problem();
        return layout;
      case GifReader::Block::Failed:
        layout.problem = gif.problem();
        return layout;
    }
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
