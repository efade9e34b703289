// The joiner of the best mode's segment GIFs. Input: the segments' files one after another, each
// begun by a line "drawn\n" or "optimised\n" (an optimised file belongs to the drawn one before
// it); segment k owns the frames from 3k. Whatever the files hold, the join never crashes, what
// it writes is a GIF whose every frame lies on its screen with a colour table and codes that
// decode to exactly its pixels, and it is no larger than its inputs allow.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "conversion/gif_codes.h"
#include "conversion/gif_join.h"
#include "conversion/gif_reader.h"
#include "fuzz_support.h"

namespace kalvoro::fuzz {
namespace {

constexpr std::size_t MAX_SEGMENTS = 6;

struct Input {
  std::vector<GifSegment> segments;
  std::size_t bytes = 0;
};

Input write_segments(std::string_view text) {
  Input input;
  const std::filesystem::path& folder = scratch_folder();
  std::size_t at = 0;
  while (at < text.size() && input.segments.size() <= MAX_SEGMENTS) {
    const bool drawn = text.substr(at).rfind("drawn\n", 0) == 0;
    const bool optimised = text.substr(at).rfind("optimised\n", 0) == 0;
    if (!drawn && !optimised) {
      at = text.find('\n', at);
      if (at == std::string_view::npos) break;
      ++at;
      continue;
    }
    const std::size_t begin = at + (drawn ? 6 : 10);
    std::size_t end = std::min(text.find("\ndrawn\n", begin), text.find("\noptimised\n", begin));
    if (end == std::string_view::npos) end = text.size();
    const std::string_view bytes = text.substr(begin, end - begin);
    input.bytes += bytes.size();
    at = end == text.size() ? end : end + 1;
    if (drawn) {
      const std::size_t k = input.segments.size();
      const std::string path = (folder / ("drawn-" + std::to_string(k) + ".gif")).string();
      write_bytes(path, bytes);
      input.segments.push_back({path, "", static_cast<long long>(3 * k)});
    } else if (!input.segments.empty() && input.segments.back().optimised_path.empty()) {
      const std::string path =
          (folder / ("optimised-" + std::to_string(input.segments.size() - 1) + ".gif")).string();
      write_bytes(path, bytes);
      input.segments.back().optimised_path = path;
    }
  }
  return input;
}

// Why the written GIF is not one that decodes, "" when it is; counts its frames.
std::string why_broken(const std::string& path, std::size_t& frames) {
  std::ifstream in(path, std::ios::binary);
  GifReader gif(in);
  if (!gif.read_header()) return "no header: " + gif.problem();
  std::optional<int> transparent;
  for (;;) {
    switch (gif.next_block()) {
      case GifReader::Block::Trailer:
        return frames == 0 ? "no frame" : "";
      case GifReader::Block::End:
      case GifReader::Block::Failed:
        return "blocks: " + gif.problem();
      case GifReader::Block::Extension: {
        std::string data;
        if (!gif.read_data(&data)) return "an extension: " + gif.problem();
        if (gif.label() == GIF_GRAPHIC_CONTROL) {
          if (data.size() != 6 || data[0] != 4) return "a graphic control is malformed";
          transparent.reset();
          if (data[1] & 0x01) transparent = static_cast<unsigned char>(data[4]);
        }
        break;
      }
      case GifReader::Block::Image: {
        std::string data;
        if (!gif.read_image() || !gif.read_data(&data)) return "an image: " + gif.problem();
        const GifImage& image = gif.image();
        const GifScreen& screen = gif.screen();
        if (image.width == 0 || image.height == 0 || image.left + image.width > screen.width ||
            image.top + image.height > screen.height) {
          return "an image off the screen";
        }
        const std::string& table =
            image.local_table.empty() ? screen.global_table : image.local_table;
        const GifCodesCheck codes =
            check_gif_codes(image.min_code_size, data,
                            static_cast<std::uint64_t>(image.width) * image.height);
        if (table.empty() || !codes.problem.empty()) return "an image: " + codes.problem;
        for (std::size_t index = 0; index < codes.indices.size(); ++index) {
          if (codes.indices[index] && static_cast<int>(index) != transparent &&
              3 * index + 3 > table.size()) {
            return "a colour past the table";
          }
        }
        ++frames;
        transparent.reset();
        break;
      }
    }
  }
}

void check_join(std::string_view text) {
  const Input input = write_segments(text);
  if (input.segments.empty()) return;
  const std::string output = (scratch_folder() / "joined.gif").string();
  std::filesystem::remove(output);
  const GifJoinResult joined = join_gif_segments(input.segments, 0, output);
  if (!joined.error.empty()) return;
  std::size_t frames = 0;
  const std::string why = why_broken(output, frames);
  if (!why.empty()) property_broken("the join wrote a broken GIF: " + why, text);
  // Frames keep their data; a frame may gain a table of its own and the header one shared.
  const std::size_t written = std::filesystem::file_size(output);
  if (written > input.bytes + 800 * frames + 1024) {
    property_broken(std::to_string(written) + " bytes written from " +
                        std::to_string(input.bytes),
                    text);
  }
}

}  // namespace
}  // namespace kalvoro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvoro::fuzz::check_join(kalvoro::fuzz::input_text(data, size));
  return 0;
}
