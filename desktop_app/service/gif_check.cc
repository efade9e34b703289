/*
 * Finds out whether a GIF stream leads to an image by walking its blocks, without decoding pixels.
 * The path version opens the file in binary mode and passes it to the stream version, which checks
 * the header, steps over the global colour table and any extensions, and stops at the first image
 * separator.
 */
#include "service/gif_check.h"

#include <fstream>
#include <string_view>

namespace kalvoro {
namespace {

constexpr unsigned char IMAGE_SEPARATOR = 0x2C;
constexpr unsigned char EXTENSION_INTRODUCER = 0x21;
constexpr unsigned char TRAILER = 0x3B;

// Skips a chain of data sub-blocks (each a size byte and that many bytes, ended by size 0).
bool skip_sub_blocks(std::istream& in) {
  for (;;) {
    const int size = in.get();
    if (size == std::char_traits<char>::eof()) return false;
    if (size == 0) return true;
    in.ignore(size);
    // ignore() stops quietly at the end of the stream, so only the count shows that a block was
    // cut short.
    if (in.gcount() != size) return false;
  }
}

}  // namespace

std::string why_not_a_gif(std::istream& in) {
  char header[13] = {};
  in.read(header, sizeof header);
  // The signature needs just 6 of the 13 bytes, so a short file of another kind is reported as
  // having no signature rather than as cut short.
  if (in.gcount() < 6) return in.gcount() == 0 ? "the file is empty" : "the file is too short";
  const std::string_view signature(header, 6);
  if (signature != "GIF87a" && signature != "GIF89a") return "the file has no GIF signature";
  if (in.gcount() < static_cast<std::streamsize>(sizeof header)) return "the file is cut short";
  const auto flags = static_cast<unsigned char>(header[10]);
  if (flags & 0x80) {  // a global colour table follows
    // The low three bits n mean 2^(n+1) colours of 3 bytes each: 0 gives 6 bytes, 7 gives 768.
    const std::streamsize table = 3 * (std::streamsize{2} << (flags & 0x07));
    in.ignore(table);
    if (in.gcount() != table) return "the file is cut short";
  }
  for (;;) {
    const int block = in.get();
    if (block == IMAGE_SEPARATOR) return "";
    if (block == TRAILER) return "the GIF holds no image";
    if (block != EXTENSION_INTRODUCER) {
      return block == std::char_traits<char>::eof() ? "the GIF holds no image"
                                                    : "the GIF's blocks are broken";
    }
    // The label is read and dropped, since every kind of extension is skipped the same way.
    if (in.get() == std::char_traits<char>::eof() || !skip_sub_blocks(in)) {
      return "the file is cut short";
    }
  }
}

std::string why_not_a_gif(const std::filesystem::path& path) {
  std::error_code error;
  // With the error code argument a missing path gives false instead of throwing; a directory ends
  // here too.
  if (!std::filesystem::is_regular_file(path, error)) return "no file was written";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "the file cannot be read";
  return why_not_a_gif(in);
}

}  // namespace kalvoro
