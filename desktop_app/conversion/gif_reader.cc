#include "conversion/gif_reader.h"

#include <string_view>

namespace kalvoro {
namespace {

constexpr int IMAGE_SEPARATOR = 0x2C;
constexpr int EXTENSION_INTRODUCER = 0x21;
constexpr int TRAILER = 0x3B;
constexpr std::size_t SIGNATURE_BYTES = 6;
constexpr std::size_t SCREEN_BYTES = 7;
constexpr std::size_t DESCRIPTOR_BYTES = 9;  // after the separator

int little_endian_16(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

}  // namespace

bool GifReader::take(std::size_t count, std::string* out) {
  if (out == nullptr) {
    in_.ignore(static_cast<std::streamsize>(count));
    offset_ += static_cast<std::uint64_t>(in_.gcount());
    return static_cast<std::size_t>(in_.gcount()) == count;
  }
  const std::size_t had = out->size();
  out->resize(had + count);
  in_.read(out->data() + had, static_cast<std::streamsize>(count));
  const auto got = static_cast<std::size_t>(in_.gcount());
  offset_ += got;
  out->resize(had + got);
  return got == count;
}

bool GifReader::cut_short() {
  problem_ = "the file is cut short";
  return false;
}

bool GifReader::read_header() {
  std::string head;
  if (!take(SIGNATURE_BYTES, &head)) {
    problem_ = head.empty() ? "the file is empty" : "the file is too short";
    return false;
  }
  if (head != "GIF87a" && head != "GIF89a") {
    problem_ = "the file has no GIF signature";
    return false;
  }
  std::string screen;
  if (!take(SCREEN_BYTES, &screen)) return cut_short();
  screen_.width = little_endian_16(screen, 0);
  screen_.height = little_endian_16(screen, 2);
  screen_.flags = static_cast<unsigned char>(screen[4]);
  screen_.background = static_cast<unsigned char>(screen[5]);
  screen_.aspect = static_cast<unsigned char>(screen[6]);
  if ((screen_.flags & GIF_COLOUR_TABLE_FLAG) &&
      !take(gif_table_bytes(screen_.flags), &screen_.global_table)) {
    return cut_short();
  }
  return true;
}

GifReader::Block GifReader::next_block() {
  const int introducer = in_.get();
  if (introducer == std::char_traits<char>::eof()) {
    cut_short();
    return Block::End;
  }
  ++offset_;
  if (introducer == IMAGE_SEPARATOR) return Block::Image;
  if (introducer == TRAILER) return Block::Trailer;
  if (introducer == EXTENSION_INTRODUCER) {
    const int label = in_.get();
    if (label == std::char_traits<char>::eof()) {
      cut_short();
      return Block::Failed;
    }
    ++offset_;
    label_ = static_cast<unsigned char>(label);
    return Block::Extension;
  }
  problem_ = "the GIF's blocks are broken";
  return Block::Failed;
}

bool GifReader::read_image() {
  std::string descriptor;
  if (!take(DESCRIPTOR_BYTES, &descriptor)) return cut_short();
  image_ = GifImage{};
  image_.left = little_endian_16(descriptor, 0);
  image_.top = little_endian_16(descriptor, 2);
  image_.width = little_endian_16(descriptor, 4);
  image_.height = little_endian_16(descriptor, 6);
  image_.flags = static_cast<unsigned char>(descriptor[8]);
  if ((image_.flags & GIF_COLOUR_TABLE_FLAG) &&
      !take(gif_table_bytes(image_.flags), &image_.local_table)) {
    return cut_short();
  }
  const int code_size = in_.get();
  if (code_size == std::char_traits<char>::eof()) return cut_short();
  ++offset_;
  image_.min_code_size = code_size;
  return true;
}

bool GifReader::read_data(std::string* out, std::size_t limit) {
  std::size_t taken = 0;
  for (;;) {
    const int size = in_.get();
    if (size == std::char_traits<char>::eof()) return cut_short();
    ++offset_;
    taken += 1 + static_cast<std::size_t>(size);
    if (taken > limit) {
      problem_ = "its data is longer than its pixels can need";
      return false;
    }
    if (out != nullptr) *out += static_cast<char>(size);
    if (size == 0) return true;
    if (!take(static_cast<std::size_t>(size), out)) return cut_short();
  }
}

}  // namespace kalvoro
