#include "conversion/gif_join.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace kalvoro {
namespace {

constexpr char IMAGE_SEPARATOR = 0x2C;
constexpr char EXTENSION_INTRODUCER = 0x21;
constexpr char TRAILER = 0x3B;
constexpr unsigned char GRAPHIC_CONTROL_LABEL = 0xF9;
constexpr unsigned char APPLICATION_LABEL = 0xFF;
constexpr unsigned char COMMENT_LABEL = 0xFE;
constexpr unsigned char COLOUR_TABLE_FLAG = 0x80;
constexpr std::size_t HEADER_BYTES = 6;
constexpr std::size_t SCREEN_BYTES = 7;
constexpr std::size_t IMAGE_DESCRIPTOR_BYTES = 10;  // with its separator

struct Frame {
  std::string extensions;  // the graphic control (and any plain text) extensions before it
  // Where in extensions the transparent colour index is, when the frame has one.
  std::optional<std::size_t> transparent_at;
  int disposal = 0;        // what becomes of it before the next frame: 0 and 1 leave it in place
  std::string_view image;  // descriptor, local table, image data
};

struct ParsedGif {
  std::string_view screen;        // the logical screen descriptor
  std::string_view global_table;  // empty when there is none
  std::string leading;            // application extensions (the loop) before the first image
  std::vector<Frame> frames;
};

std::size_t table_bytes(unsigned char flags) { return 3 * (std::size_t{2} << (flags & 0x07)); }

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t at() const { return at_; }
  std::optional<std::string_view> take(std::size_t count) {
    if (bytes_.size() - at_ < count) return std::nullopt;
    std::string_view taken = bytes_.substr(at_, count);
    at_ += count;
    return taken;
  }
  std::string_view since(std::size_t from) const { return bytes_.substr(from, at_ - from); }
  // Passes a chain of data sub-blocks ended by an empty one.
  bool skip_sub_blocks() {
    for (;;) {
      std::optional<std::string_view> size = take(1);
      if (!size) return false;
      if (size->front() == 0) return true;
      if (!take(static_cast<unsigned char>(size->front()))) return false;
    }
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The segment's parts, or the reason it is no whole GIF.
std::optional<ParsedGif> parse_gif(std::string_view bytes, std::string* why) {
  Reader in(bytes);
  ParsedGif gif;
  const std::optional<std::string_view> header = in.take(HEADER_BYTES);
  if (!header || (*header != "GIF87a" && *header != "GIF89a")) {
    *why = "it has no GIF signature";
    return std::nullopt;
  }
  const std::optional<std::string_view> screen = in.take(SCREEN_BYTES);
  if (!screen) {
    *why = "it is cut short";
    return std::nullopt;
  }
  gif.screen = *screen;
  const auto screen_flags = static_cast<unsigned char>((*screen)[4]);
  if (screen_flags & COLOUR_TABLE_FLAG) {
    const std::optional<std::string_view> table = in.take(table_bytes(screen_flags));
    if (!table) {
      *why = "it is cut short";
      return std::nullopt;
    }
    gif.global_table = *table;
  }
  std::string pending;
  std::optional<std::size_t> transparent_at;
  int disposal = 0;
  for (;;) {
    const std::size_t block_start = in.at();
    const std::optional<std::string_view> introducer = in.take(1);
    if (!introducer) {
      *why = "it has no trailer";
      return std::nullopt;
    }
    if (introducer->front() == TRAILER) return gif;
    if (introducer->front() == EXTENSION_INTRODUCER) {
      const std::optional<std::string_view> label = in.take(1);
      if (!label || !in.skip_sub_blocks()) {
        *why = "it is cut short";
        return std::nullopt;
      }
      const auto kind = static_cast<unsigned char>(label->front());
      const std::string_view extension = in.since(block_start);
      if (kind == APPLICATION_LABEL) {
        if (gif.frames.empty()) gif.leading += extension;
      } else if (kind != COMMENT_LABEL) {
        // 21 F9 04 <flags> <delay, 2 bytes> <transparent index> 00; flag bit 0: transparency.
        if (kind == GRAPHIC_CONTROL_LABEL && extension.size() == 8 && extension[2] == 4) {
          disposal = (extension[3] >> 2) & 0x07;
          if (extension[3] & 0x01) transparent_at = pending.size() + 6;
        }
        pending += extension;
      }
      continue;
    }
    if (introducer->front() != IMAGE_SEPARATOR) {
      *why = "its blocks are broken";
      return std::nullopt;
    }
    const std::optional<std::string_view> descriptor = in.take(IMAGE_DESCRIPTOR_BYTES - 1);
    if (!descriptor) {
      *why = "it is cut short";
      return std::nullopt;
    }
    const auto image_flags = static_cast<unsigned char>((*descriptor)[8]);
    if ((image_flags & COLOUR_TABLE_FLAG) && !in.take(table_bytes(image_flags))) {
      *why = "it is cut short";
      return std::nullopt;
    }
    if (!in.take(1) || !in.skip_sub_blocks()) {  // the LZW code size, then the data
      *why = "it is cut short";
      return std::nullopt;
    }
    gif.frames.push_back(
        Frame{std::move(pending), transparent_at, disposal, in.since(block_start)});
    pending.clear();
    transparent_at.reset();
    disposal = 0;
  }
}

// The widths of the codes in an LZW stream, which grow with the decoder's table.
class CodeWidths {
 public:
  explicit CodeWidths(int min_code_size) : min_code_size_(min_code_size) { reset(); }

  int width() const { return width_; }
  int clear_code() const { return 1 << min_code_size_; }
  int end_code() const { return clear_code() + 1; }

  // Moves past a code just read or written at width().
  void passed(int code) {
    if (code == clear_code()) {
      reset();
      return;
    }
    // A decoder adds an entry for every code but the first after a clear; the table holds 4096.
    if (has_previous_ && next_entry_ < MAX_ENTRIES) {
      ++next_entry_;
      if (next_entry_ == (1 << width_) && width_ < MAX_WIDTH) ++width_;
    }
    has_previous_ = true;
  }

 private:
  static constexpr int MAX_ENTRIES = 4096;
  static constexpr int MAX_WIDTH = 12;

  void reset() {
    width_ = min_code_size_ + 1;
    next_entry_ = clear_code() + 2;
    has_previous_ = false;
  }

  int min_code_size_;
  int width_ = 0;
  int next_entry_ = 0;
  bool has_previous_ = false;
};

// Calls visit with each code of image data (the LZW code size byte, then sub-blocks) up to the
// end code; false when the code size is not one a GIF can have.
template <typename Visit>
bool for_each_code(std::string_view data, Visit visit) {
  const int min_code_size = static_cast<unsigned char>(data.front());
  if (min_code_size < 2 || min_code_size > 8) return false;
  CodeWidths widths(min_code_size);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t at = 1;; at += 1 + static_cast<unsigned char>(data[at])) {
    const std::size_t end = at + 1 + static_cast<unsigned char>(data[at]);
    if (end == at + 1) return true;
    for (std::size_t i = at + 1; i < end; ++i) {
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << bit_count;
      bit_count += 8;
      while (bit_count >= widths.width()) {
        const int code = static_cast<int>(bits & ((1u << widths.width()) - 1));
        bits >>= widths.width();
        bit_count -= widths.width();
        visit(code);
        if (code == widths.end_code()) return true;
        widths.passed(code);
      }
    }
  }
}

// Packs codes into image data at the widths a decoder expects.
class CodeWriter {
 public:
  explicit CodeWriter(int min_code_size) : widths_(min_code_size) {
    data_ += static_cast<char>(min_code_size);
  }

  void put(int code) {
    bits_ |= static_cast<std::uint32_t>(code) << bit_count_;
    bit_count_ += widths_.width();
    while (bit_count_ >= 8) {
      block_ += static_cast<char>(bits_ & 0xFF);
      bits_ >>= 8;
      bit_count_ -= 8;
      if (block_.size() == MAX_BLOCK) end_block();
    }
    widths_.passed(code);
  }

  std::string finish() {
    if (bit_count_ > 0) block_ += static_cast<char>(bits_ & 0xFF);
    if (!block_.empty()) end_block();
    data_ += '\0';
    return std::move(data_);
  }

 private:
  static constexpr std::size_t MAX_BLOCK = 255;

  void end_block() {
    data_ += static_cast<char>(block_.size());
    data_ += block_;
    block_.clear();
  }

  CodeWidths widths_;
  std::uint32_t bits_ = 0;
  int bit_count_ = 0;
  std::string block_;
  std::string data_;
};

std::uint32_t colour_at(std::string_view table, std::size_t index) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(table[3 * index + i]));
  };
  return byte(0) << 16 | byte(1) << 8 | byte(2);
}

std::optional<int> transparent_index(const Frame& frame) {
  if (!frame.transparent_at) return std::nullopt;
  return static_cast<unsigned char>(frame.extensions[*frame.transparent_at]);
}

bool leaves_in_place(const Frame& frame) { return frame.disposal <= 1; }

bool has_local_table(const Frame& frame) {
  return static_cast<unsigned char>(frame.image[9]) & COLOUR_TABLE_FLAG;
}

// A frame of the output with the segment it comes from.
struct KeptFrame {
  const ParsedGif* segment;
  Frame* frame;
};

// One global table for every frame: the colours the frames' pixels use, in the order they
// first appear, then one index that none of them uses, for transparency. Nothing when they use
// more than 255 colours or a frame's codes cannot be read.
struct SharedTable {
  std::string table;
  std::map<std::uint32_t, int> index_of_colour;
  int spare_index = 0;
};
std::optional<SharedTable> shared_table(const std::vector<KeptFrame>& frames) {
  SharedTable shared;
  for (const KeptFrame& kept : frames) {
    if (has_local_table(*kept.frame)) continue;
    const std::string_view data = kept.frame->image.substr(IMAGE_DESCRIPTOR_BYTES);
    const int clear = 1 << static_cast<unsigned char>(data.front());
    const std::optional<int> transparent = transparent_index(*kept.frame);
    std::array<bool, 256> used{};
    if (!for_each_code(data, [&](int code) {
          if (code < clear && code != transparent) used[static_cast<std::size_t>(code)] = true;
        })) {
      return std::nullopt;
    }
    const std::string_view table = kept.segment->global_table;
    for (std::size_t index = 0; index < used.size(); ++index) {
      if (!used[index]) continue;
      if (3 * index + 3 > table.size()) return std::nullopt;
      if (shared.index_of_colour.emplace(colour_at(table, index), shared.table.size() / 3).second) {
        shared.table.append(table, 3 * index, 3);
      }
    }
  }
  const std::size_t colours = shared.table.size() / 3;
  if (colours > 255) return std::nullopt;
  shared.spare_index = static_cast<int>(colours);
  std::size_t size = 2;
  while (size < colours + 1) size *= 2;
  shared.table.resize(3 * size, '\0');
  return shared;
}

// For each index of a segment's table, the shared index of its colour (-1: none).
std::array<int, 256> shared_indices(std::string_view segment_table, const SharedTable& shared) {
  std::array<int, 256> indices;
  indices.fill(-1);
  for (std::size_t index = 0; index < segment_table.size() / 3 && index < indices.size(); ++index) {
    const auto found = shared.index_of_colour.find(colour_at(segment_table, index));
    if (found != shared.index_of_colour.end()) indices[index] = found->second;
  }
  return indices;
}

// The frame drawn with the shared table instead of its segment's: the same codes with each
// literal (a colour index) replaced by the shared index of its colour, and the spare index for
// transparency. Replacing literals keeps the stream valid, since a decoder builds its table from
// the codes alone, and keeps its length. Nothing when an index does not fit the frame's codes.
std::optional<std::string> redrawn_with_shared_table(Frame& frame,
                                                     const std::array<int, 256>& shared_index,
                                                     int spare_index) {
  const std::string_view data = frame.image.substr(IMAGE_DESCRIPTOR_BYTES);
  const int min_code_size = static_cast<unsigned char>(data.front());
  const int clear = 1 << min_code_size;
  const std::optional<int> transparent = transparent_index(frame);
  CodeWriter writer(min_code_size);
  bool fits = true;
  const bool read = for_each_code(data, [&](int code) {
    if (code < clear) {
      code = code == transparent ? spare_index : shared_index[static_cast<std::size_t>(code)];
      if (code < 0 || code >= clear) {
        fits = false;
        code = 0;
      }
    }
    writer.put(code);
  });
  if (!read || !fits) return std::nullopt;
  if (transparent) frame.extensions[*frame.transparent_at] = static_cast<char>(spare_index);
  return std::string(frame.image.substr(0, IMAGE_DESCRIPTOR_BYTES)) + writer.finish();
}

// The frame's image with its segment's global table made its own local one.
std::string with_local_table(const KeptFrame& kept) {
  const std::string_view image = kept.frame->image;
  const auto screen_flags = static_cast<unsigned char>(kept.segment->screen[4]);
  std::string descriptor(image.substr(0, IMAGE_DESCRIPTOR_BYTES));
  const auto interlace = static_cast<unsigned char>(descriptor[9]) & 0x40;
  descriptor[9] = static_cast<char>(COLOUR_TABLE_FLAG | interlace | (screen_flags & 0x07));
  return descriptor + std::string(kept.segment->global_table) +
         std::string(image.substr(IMAGE_DESCRIPTOR_BYTES));
}

// The logical screen of the first segment for a global table of table_size bytes, whose
// background is the spare index.
std::string screen_for_table(std::string_view screen, std::size_t table_size, int spare_index) {
  std::string result(screen);
  int size_bits = 0;
  while ((std::size_t{6} << size_bits) < table_size) ++size_bits;
  const auto flags = static_cast<unsigned char>(result[4]);
  result[4] = static_cast<char>(COLOUR_TABLE_FLAG | (flags & 0x70) | size_bits);
  result[5] = static_cast<char>(spare_index);
  return result;
}

}  // namespace

GifJoinResult join_gif_segments(const std::vector<GifSegment>& segments) {
  std::vector<ParsedGif> parsed(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].gif.empty()) continue;
    std::string why;
    std::optional<ParsedGif> gif = parse_gif(segments[i].gif, &why);
    if (!gif) return {"", "segment " + std::to_string(i) + " is not a whole GIF: " + why};
    parsed[i] = std::move(*gif);
  }

  // Each frame of the whole comes from the segment that owns it, except where a segment's
  // first own frame was drawn as a change to a previous frame whose copy in the segment before
  // may have been disposed of in another way: then the previous frame too is taken from it.
  struct Placed {
    KeptFrame kept;
    long long index;
  };
  std::vector<Placed> placed;
  const ParsedGif* first = nullptr;
  for (std::size_t s = 0; s < parsed.size(); ++s) {
    ParsedGif& segment = parsed[s];
    if (segment.frames.empty()) continue;
    if (first == nullptr) {
      first = &segment;
    } else if (segment.screen.substr(0, 4) != first->screen.substr(0, 4)) {
      return {"", "segment " + std::to_string(s) + " has a screen of another size"};
    }
    const long long own_first = segments[s].first_frame;
    const long long file_first = s == 0 ? own_first : own_first - 1;
    const long long own_end =
        s + 1 < segments.size() ? segments[s + 1].first_frame : file_first + segment.frames.size();
    for (std::size_t f = 0; f < segment.frames.size(); ++f) {
      const long long index = file_first + static_cast<long long>(f);
      if (index < own_first) continue;
      if (index >= own_end) break;
      if (index == own_first && s > 0) {
        const Frame& previous_copy = segment.frames.front();
        const bool previous_is_there = !placed.empty() && placed.back().index == index - 1;
        if (!previous_is_there || !leaves_in_place(*placed.back().kept.frame) ||
            !leaves_in_place(previous_copy)) {
          if (previous_is_there) placed.pop_back();
          if (placed.empty() || placed.back().index < index - 1) {
            placed.push_back({{&segment, &segment.frames.front()}, index - 1});
          }
        }
      }
      placed.push_back({{&segment, &segment.frames[f]}, index});
    }
  }
  if (first == nullptr) return {"", "no segment holds a frame"};

  std::vector<KeptFrame> kept;
  bool tables_differ = false;
  for (const Placed& frame : placed) {
    tables_differ = tables_differ || frame.kept.segment->global_table != first->global_table;
    kept.push_back(frame.kept);
  }
  // Segments optimised apart number their colours apart: one table for all keeps the frames
  // from carrying tables of their own.
  const std::optional<SharedTable> shared =
      tables_differ ? shared_table(kept) : std::optional<SharedTable>();

  std::string out = "GIF89a";
  if (shared) {
    out += screen_for_table(first->screen, shared->table.size(), shared->spare_index);
    out += shared->table;
  } else {
    out += first->screen;
    out += first->global_table;
  }
  out += first->leading;
  const ParsedGif* indices_of = nullptr;
  std::array<int, 256> shared_index{};
  for (const KeptFrame& frame : kept) {
    const bool own_table = has_local_table(*frame.frame);
    std::optional<std::string> image;
    if (own_table || !tables_differ) {
      image = std::string(frame.frame->image);
    } else if (shared) {
      if (indices_of != frame.segment) {
        indices_of = frame.segment;
        shared_index = shared_indices(frame.segment->global_table, *shared);
      }
      image = redrawn_with_shared_table(*frame.frame, shared_index, shared->spare_index);
    } else if (frame.segment->global_table == first->global_table) {
      image = std::string(frame.frame->image);
    }
    if (!image) image = with_local_table(frame);
    out += frame.frame->extensions;
    out += *image;
  }
  out += TRAILER;
  return {std::move(out), ""};
}

}  // namespace kalvoro
