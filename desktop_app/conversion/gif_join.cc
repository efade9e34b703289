#include "conversion/gif_join.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>

#include "conversion/gif_codes.h"
#include "conversion/gif_reader.h"
#include "platform/file_status.h"

namespace kalvoro {
namespace {

// Bytes of application extensions (the loop) kept from before the first image.
constexpr std::size_t MAX_LEADING_BYTES = 4096;

// ---- Frames of a file ----

// An image with the graphic control before it, and when it is shown.
struct Frame {
  GifImage image;
  std::string data;                    // its sub-blocks, when they were kept
  std::optional<std::string> control;  // the control's four bytes: flags, delay, transparent index
  long long start = 0;                 // hundredths of a second after the file's first frame

  int delay() const {
    return control ? static_cast<unsigned char>((*control)[1]) |
                         static_cast<unsigned char>((*control)[2]) << 8
                   : 0;
  }
  int disposal() const { return control ? (static_cast<unsigned char>((*control)[0]) >> 2) & 7 : 0; }
  std::optional<int> transparent() const {
    if (!control || !((*control)[0] & 0x01)) return std::nullopt;
    return static_cast<unsigned char>((*control)[3]);
  }
  std::uint64_t pixels() const {
    return static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height);
  }
};

// The frames of a GIF file in order, read one at a time.
class FrameFile {
 public:
  explicit FrameFile(const std::string& path) : in_(utf8_path(path), std::ios::binary), gif_(in_) {
    if (!in_) {
      problem_ = "it cannot be read";
    } else if (!gif_.read_header()) {
      problem_ = gif_.problem();
    }
  }

  const std::string& problem() const { return problem_; }
  const GifScreen& screen() const { return gif_.screen(); }
  const std::string& leading() const { return leading_; }

  // The next frame, its data kept when keep_data; false at the trailer or at a problem.
  bool next(Frame& frame, bool keep_data) {
    if (!problem_.empty()) return false;
    std::optional<std::string> control;
    for (;;) {
      switch (gif_.next_block()) {
        case GifReader::Block::Image:
          return read_image(frame, std::move(control), keep_data);
        case GifReader::Block::Extension:
          if (!read_extension(control)) return false;
          break;
        case GifReader::Block::Trailer:
          return false;
        case GifReader::Block::End:
        case GifReader::Block::Failed:
          problem_ = gif_.problem();
          return false;
      }
    }
  }

 private:
  bool read_image(Frame& frame, std::optional<std::string> control, bool keep_data) {
    frame.data.clear();
    if (!gif_.read_image()) {
      problem_ = gif_.problem();
      return false;
    }
    frame.image = gif_.image();
    frame.control = std::move(control);
    frame.start = time_;
    const GifImage& image = frame.image;
    const GifScreen& screen = gif_.screen();
    if (image.width == 0 || image.height == 0 || image.left + image.width > screen.width ||
        image.top + image.height > screen.height) {
      problem_ = "an image lies outside the screen";
      return false;
    }
    // No encoder needs more than 12 bits a pixel, even with a clear code before each: what is
    // held of a frame is bounded by the screen.
    const std::size_t limit = 3 * static_cast<std::size_t>(frame.pixels()) + 1024;
    if (!gif_.read_data(keep_data ? &frame.data : nullptr, limit)) {
      problem_ = "an image is damaged: " + gif_.problem();
      return false;
    }
    time_ += frame.delay();
    seen_image_ = true;
    return true;
  }

  bool read_extension(std::optional<std::string>& control) {
    const unsigned char label = gif_.label();
    if (label == GIF_PLAIN_TEXT) {
      problem_ = "it draws text, which is not joined";
      return false;
    }
    const bool keep = label == GIF_GRAPHIC_CONTROL || (label == GIF_APPLICATION && !seen_image_);
    std::string data;
    if (!gif_.read_data(keep ? &data : nullptr, keep ? MAX_LEADING_BYTES : SIZE_MAX)) {
      problem_ = keep ? "an extension is too long or cut short" : gif_.problem();
      return false;
    }
    if (label == GIF_GRAPHIC_CONTROL) {
      // 04 <flags> <delay, 2 bytes> <transparent index> 00
      if (data.size() != 6 || data[0] != 4) {
        problem_ = "a graphic control is malformed";
        return false;
      }
      control = data.substr(1, 4);
    } else if (keep && leading_.size() + data.size() + 2 <= MAX_LEADING_BYTES) {
      leading_ += '\x21';
      leading_ += static_cast<char>(label);
      leading_ += data;
    }
    return true;
  }

  std::ifstream in_;
  GifReader gif_;
  std::string problem_;
  std::string leading_;
  long long time_ = 0;
  bool seen_image_ = false;
};

// Whether the file holds no frame at all (missing or empty), which is not a problem.
bool holds_nothing(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(utf8_path(path), error);
  return path.empty() || error || size == 0;
}

// ---- What each segment's drawn file says ----

// The part of a file a segment owns: from a position up to another (none: to the file's end).
// A position is a frame's number in the file, or the hundredths of a second after the file's
// first frame when it begins.
struct Span {
  long long from = 0;
  std::optional<long long> until;
};

struct Drawn {
  bool used = false;       // it owns frames of the stretch
  bool continues = false;  // the stretch goes on after it
  Span frames;             // its own frames, by number
  Span times;              // the same by time
  // Every frame up to its span's end lasts a while, so that times tell its frames apart (and
  // an optimised file, whose frames are found by time, can stand for it).
  bool timed = true;
  long long duration = 0;
};

std::string screen_text(const GifScreen& screen) {
  return std::to_string(screen.width) + "x" + std::to_string(screen.height);
}

// Reads a drawn file's delays: frame 0 (after the first segment) is the copy of the frame before,
// frame own_end (counted in the file) the copy of the frame after. The first segment's screen
// becomes the one every file must have.
std::string read_drawn(const GifSegment& segment, bool first, std::optional<long long> own_end,
                       int width, GifScreen& screen, Drawn& drawn) {
  if (holds_nothing(segment.drawn_path)) return "";
  FrameFile file(segment.drawn_path);
  if (!file.problem().empty()) return "is not a whole GIF: " + file.problem();
  if (first) {
    screen = file.screen();
    if (width > 0 && screen.width != width) {
      return "has a screen of " + screen_text(screen) + ", not " + std::to_string(width) +
             " pixels wide";
    }
  } else if (file.screen().width != screen.width || file.screen().height != screen.height) {
    return "has a screen of " + screen_text(file.screen()) + ", not " + screen_text(screen);
  }
  drawn.frames.from = first ? 0 : 1;
  Frame frame;
  long long count = 0;
  while (file.next(frame, false)) {
    if (count == 1 && !first) drawn.times.from = frame.start;
    if (own_end && count == *own_end) {
      drawn.frames.until = count;
      drawn.times.until = frame.start;
    }
    if (!drawn.frames.until && frame.delay() == 0) drawn.timed = false;
    ++count;
    drawn.duration = frame.start + frame.delay();
  }
  if (!file.problem().empty()) return "is not a whole GIF: " + file.problem();
  drawn.used = count >= (first ? 1 : 2);
  drawn.continues = drawn.frames.until.has_value();
  return "";
}

// The spans of the segments, from their drawn files, up to the one where the stretch ends; ""
// or what is wrong.
std::string read_drawn_files(const std::vector<GifSegment>& segments, int width,
                             std::vector<Drawn>& drawn, GifScreen& screen) {
  drawn.assign(segments.size(), Drawn{});
  for (std::size_t k = 0; k < segments.size(); ++k) {
    std::optional<long long> own_end;
    if (k + 1 < segments.size()) {
      own_end = segments[k + 1].first_frame - segments[k].first_frame + (k == 0 ? 0 : 1);
    }
    const std::string why = read_drawn(segments[k], k == 0, own_end, width, screen, drawn[k]);
    if (!why.empty()) return "segment " + std::to_string(k) + " as drawn " + why;
    if (!drawn[k].used || !drawn[k].continues) break;
  }
  if (!drawn[0].used) return "no segment holds a frame";
  return "";
}

// ---- Checking a file and what its edges hold ----

struct Rectangle {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const Rectangle&) const = default;
};

// A frame as the one after it finds the screen: what is left of it once it has been disposed of.
struct Edge {
  int disposal = 0;
  Rectangle area;
};

Edge edge_of(const Frame& frame) {
  return {frame.disposal(), {frame.image.left, frame.image.top, frame.image.width, frame.image.height}};
}

// Two frames that show the same picture leave the same screen behind when both leave it in
// place, or both clear the same area to the background.
bool leave_the_same(const Edge& a, const Edge& b) {
  if (a.disposal <= 1 && b.disposal <= 1) return true;
  return a.disposal == 2 && b.disposal == 2 && a.area == b.area;
}

// A segment's file and the span of it that the segment owns, with the positions (its own) where
// the next segment may take over: where that one's own frames begin, and where its copy of the
// frame before begins.
struct Piece {
  std::string path;
  bool by_time = false;  // positions are times; else frame numbers
  Span span;
  std::vector<long long> hand_over_at;
};

struct Survey {
  std::string problem;
  GifScreen screen;
  std::string leading;
  std::vector<std::uint32_t> colours;  // of the global table that frames use, in order of first use
  bool first_covers = false;           // frame 0 covers the screen with no transparent pixel
  std::optional<Edge> before_own;      // the frame before the one at the span's start
  std::map<long long, Edge> before;    // for each hand-over position, the last frame before it
  long long duration = 0;
};

Survey refused(std::string why) {
  Survey survey;
  survey.problem = std::move(why);
  return survey;
}

std::uint32_t colour_at(std::string_view table, std::size_t index) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(table[3 * index + i]));
  };
  return byte(0) << 16 | byte(1) << 8 | byte(2);
}

// Why the frame, which lies on the screen, cannot be shown as it is, or ""; adds the colours of
// the global table it uses, and says whether it covers the whole screen with no transparent
// pixel.
std::string check_frame(const Frame& frame, const GifScreen& screen,
                        std::vector<std::uint32_t>& colours, bool& covers) {
  const GifImage& image = frame.image;
  const bool local = !image.local_table.empty();
  const std::string_view table = local ? image.local_table : screen.global_table;
  if (table.empty()) return "an image has no colour table";
  const GifCodesCheck codes = check_gif_codes(image.min_code_size, frame.data, frame.pixels());
  if (!codes.problem.empty()) return "an image does not decode: " + codes.problem;
  const std::optional<int> transparent = frame.transparent();
  for (std::size_t index = 0; index < codes.indices.size(); ++index) {
    if (!codes.indices[index] || static_cast<int>(index) == transparent) continue;
    if (3 * index + 3 > table.size()) return "an image uses colours its table lacks";
    if (local) continue;
    const std::uint32_t colour = colour_at(table, index);
    if (std::find(colours.begin(), colours.end(), colour) == colours.end()) {
      colours.push_back(colour);
    }
  }
  covers = image.left == 0 && image.top == 0 && image.width == screen.width &&
           image.height == screen.height &&
           !(transparent && codes.indices[static_cast<std::size_t>(*transparent)]);
  return "";
}

// Reads a whole file, checking every frame before the span's end, and notes its edges: the
// frame before the one at the span's start, and the last frame before each hand-over position.
Survey survey(const Piece& piece, const GifScreen& screen) {
  Survey result;
  FrameFile file(piece.path);
  if (!file.problem().empty()) return refused("it is not a whole GIF: " + file.problem());
  result.screen = file.screen();
  if (result.screen.width != screen.width || result.screen.height != screen.height) {
    return refused("it has a screen of " + screen_text(result.screen) + ", not " +
                   screen_text(screen));
  }
  Frame frame;
  std::optional<Edge> previous;
  for (long long index = 0; file.next(frame, true); ++index) {
    const long long at = piece.by_time ? frame.start : index;
    if (!piece.span.until || at < *piece.span.until) {
      bool covers = false;
      const std::string why = check_frame(frame, result.screen, result.colours, covers);
      if (!why.empty()) return refused(why);
      if (index == 0) result.first_covers = covers;
    }
    if (index > 0 && at == piece.span.from && !result.before_own) result.before_own = previous;
    for (long long position : piece.hand_over_at) {
      if (at < position) result.before[position] = edge_of(frame);
    }
    previous = edge_of(frame);
    result.duration = frame.start + frame.delay();
  }
  if (!file.problem().empty()) return refused("it is not a whole GIF: " + file.problem());
  result.leading = file.leading();
  return result;
}

// ---- Choosing the files and where one segment hands over to the next ----

// What is taken from one segment's file: its frames from position from up to until.
struct Taken {
  Piece piece;
  Survey survey;
  long long from = 0;
  std::optional<long long> until;
};

// Segment k's file at path, and the positions at which segment k+1 may take over.
Piece piece_of(const std::string& path, bool by_time, const std::vector<Drawn>& drawn,
               std::size_t k) {
  Piece piece{path, by_time, by_time ? drawn[k].times : drawn[k].frames, {}};
  if (k + 1 < drawn.size() && drawn[k + 1].used) {
    const long long own_end = *piece.span.until;
    const long long copy = by_time ? drawn[k + 1].times.from : 1;
    piece.hand_over_at = {own_end, own_end - copy};
  }
  return piece;
}

// Where segment b's frames may take over from segment a's, as {a's until, b's from}: where b's
// own span begins when the frames before that leave the screen as a's frame there does; else
// at b's first frame when that covers the screen, in place of a's last own frame.
std::optional<std::pair<long long, long long>> hand_over(const Taken& a, const Piece& b,
                                                         const Survey& found) {
  const long long own_start = a.piece.hand_over_at[0];
  const long long copy_start = a.piece.hand_over_at[1];
  const auto a_before = a.survey.before.find(own_start);
  if (found.before_own && a_before != a.survey.before.end() &&
      leave_the_same(*found.before_own, a_before->second)) {
    return std::pair{own_start, b.span.from};
  }
  if (found.first_covers && copy_start > a.from) return std::pair{copy_start, 0LL};
  return std::nullopt;
}

struct Choice {
  std::vector<Taken> taken;
  std::string error;
  bool cannot_follow = false;  // a drawn file could not follow the one before
};

// Takes segment k's piece when it passes its survey and can follow the segment before; else
// gives why not. cannot_follow tells the second case.
std::string take(Piece piece, const std::vector<Drawn>& drawn, std::size_t k,
                 const GifScreen& screen, Choice& choice, bool& cannot_follow) {
  Survey found = survey(piece, screen);
  if (!found.problem.empty()) return found.problem;
  if (found.duration != drawn[k].duration) {
    return "it lasts " + std::to_string(found.duration) + " hundredths, not " +
           std::to_string(drawn[k].duration);
  }
  long long from = 0;
  if (k > 0) {
    const std::optional<std::pair<long long, long long>> edge =
        hand_over(choice.taken.back(), piece, found);
    if (!edge) {
      cannot_follow = true;
      return "it cannot follow the segment before as it shows";
    }
    choice.taken.back().until = edge->first;
    from = edge->second;
  }
  choice.taken.push_back({std::move(piece), std::move(found), from, std::nullopt});
  return "";
}

// Takes segment k's optimised file when allowed and usable, else its drawn one; "" or why
// neither can be taken.
std::string take_segment(const std::vector<GifSegment>& segments, const std::vector<Drawn>& drawn,
                         std::size_t k, bool optimised, const GifScreen& screen, Choice& choice,
                         std::vector<std::string>& notes) {
  const std::string name = "segment " + std::to_string(k);
  bool cannot_follow = false;
  if (optimised && !holds_nothing(segments[k].optimised_path)) {
    const std::string why =
        drawn[k].timed
            ? take(piece_of(segments[k].optimised_path, true, drawn, k), drawn, k, screen,
                   choice, cannot_follow)
            : "frames of no delay cannot be told apart by time";
    if (why.empty()) return "";
    notes.push_back(name + " is joined as drawn, as its optimised file cannot be used: " + why);
  }
  cannot_follow = false;
  const std::string why =
      take(piece_of(segments[k].drawn_path, false, drawn, k), drawn, k, screen, choice,
           cannot_follow);
  if (why.empty()) return "";
  choice.cannot_follow = cannot_follow;
  return name + " as drawn: " + why;
}

Choice choose(const std::vector<GifSegment>& segments, const std::vector<Drawn>& drawn,
              bool optimised, const GifScreen& screen, std::vector<std::string>& notes) {
  Choice choice;
  for (std::size_t k = 0; k < segments.size() && drawn[k].used; ++k) {
    choice.error = take_segment(segments, drawn, k, optimised, screen, choice, notes);
    if (!choice.error.empty()) return choice;
  }
  // The last segment taken ends where its own span does, before a copy of a frame that no
  // segment after it owns.
  choice.taken.back().until = choice.taken.back().piece.span.until;
  return choice;
}

// ---- Writing ----

// The colour tables of the output: the first file's, or one for all when the files' differ.
struct Tables {
  bool renumber = false;  // frames drawn with their file's global table are renumbered
  std::string table;      // the output's global table
  std::map<std::uint32_t, int> index_of_colour;
  int spare_index = 0;    // an index no frame's colour uses, for transparency
};

Tables tables_for(const std::vector<Taken>& taken) {
  Tables tables;
  const std::string& first = taken.front().survey.screen.global_table;
  tables.table = first;
  bool differ = false;
  for (const Taken& piece : taken) differ = differ || piece.survey.screen.global_table != first;
  if (!differ) return tables;
  std::string shared;
  for (const Taken& piece : taken) {
    for (std::uint32_t colour : piece.survey.colours) {
      if (tables.index_of_colour.emplace(colour, static_cast<int>(shared.size() / 3)).second) {
        shared += static_cast<char>(colour >> 16);
        shared += static_cast<char>(colour >> 8);
        shared += static_cast<char>(colour);
      }
    }
  }
  const std::size_t colours = shared.size() / 3;
  // Frames of files whose table is not the first's then carry it as a local one.
  if (colours > 255) return tables;
  tables.renumber = true;
  tables.spare_index = static_cast<int>(colours);
  std::size_t size = 2;
  while (size < colours + 1) size *= 2;
  shared.resize(3 * size, '\0');
  tables.table = std::move(shared);
  return tables;
}

void put16(std::string& out, int value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

// The signature, the screen and its table, and the leading extensions.
std::string header(const Taken& first, const Tables& tables) {
  const GifScreen& screen = first.survey.screen;
  std::string out = "GIF89a";
  put16(out, screen.width);
  put16(out, screen.height);
  unsigned char flags = screen.flags;
  unsigned char background = screen.background;
  if (tables.renumber) {
    int size_bits = 0;
    while ((std::size_t{6} << size_bits) < tables.table.size()) ++size_bits;
    flags = static_cast<unsigned char>(GIF_COLOUR_TABLE_FLAG | (flags & 0x70) | size_bits);
    background = static_cast<unsigned char>(tables.spare_index);
  }
  out += static_cast<char>(flags);
  out += static_cast<char>(background);
  out += static_cast<char>(screen.aspect);
  out += tables.table;
  out += first.survey.leading;
  return out;
}

// The frame as the output shows it for delay hundredths.
std::string written_frame(const Frame& frame, const GifScreen& screen, const Tables& tables,
                          int delay) {
  const GifImage& image = frame.image;
  std::optional<int> transparent = frame.transparent();
  unsigned char flags = image.flags;
  std::string local_table = image.local_table;
  std::string data = frame.data;
  const bool own_table = !image.local_table.empty();
  if (!own_table && screen.global_table != tables.table) {
    std::optional<std::string> relabelled;
    if (tables.renumber) {
      std::array<int, 256> index_map;
      index_map.fill(-1);
      for (std::size_t i = 0; i < screen.global_table.size() / 3 && i < index_map.size(); ++i) {
        const auto found = tables.index_of_colour.find(colour_at(screen.global_table, i));
        if (found != tables.index_of_colour.end()) index_map[i] = found->second;
      }
      if (transparent) index_map[static_cast<std::size_t>(*transparent)] = tables.spare_index;
      relabelled = relabel_gif_codes(image.min_code_size, frame.data, index_map);
    }
    if (relabelled) {
      data = std::move(*relabelled);
      if (transparent) transparent = tables.spare_index;
    } else {
      flags = static_cast<unsigned char>(GIF_COLOUR_TABLE_FLAG | (image.flags & GIF_INTERLACE_FLAG) |
                                         (screen.flags & 0x07));
      local_table = screen.global_table;
    }
  }
  std::string out;
  if (frame.control) {
    out += "\x21\xF9\x04";
    out += (*frame.control)[0];
    put16(out, delay);
    out += static_cast<char>(transparent.value_or(static_cast<unsigned char>((*frame.control)[3])));
    out += '\0';
  }
  out += '\x2C';
  for (int value : {image.left, image.top, image.width, image.height}) put16(out, value);
  out += static_cast<char>(flags);
  out += local_table;
  out += static_cast<char>(image.min_code_size);
  out += data;
  return out;
}

// Writes the frames of a taken file from its from to its until: by number, each as it is; by
// time, a frame that runs over an edge cut to it.
std::string write_taken(const Taken& taken, const Tables& tables, std::ostream& out) {
  FrameFile file(taken.piece.path);
  Frame frame;
  for (long long index = 0; file.next(frame, true); ++index) {
    const long long at = taken.piece.by_time ? frame.start : index;
    if (taken.until && at >= *taken.until) break;
    long long delay = frame.delay();
    if (taken.piece.by_time) {
      const long long end = frame.start + delay;
      const long long shown_from = std::max(frame.start, taken.from);
      const long long shown_to = taken.until ? std::min(end, *taken.until) : end;
      // A frame of no delay that starts inside is shown too: later frames are drawn on it.
      if (frame.start < taken.from && shown_to <= shown_from) continue;
      delay = shown_to - shown_from;
    } else if (at < taken.from) {
      continue;
    }
    out << written_frame(frame, file.screen(), tables, static_cast<int>(delay));
  }
  if (!file.problem().empty()) return taken.piece.path + " changed while it was joined";
  return "";
}

std::string write_output(const std::vector<Taken>& taken, const std::string& output_path) {
  const Tables tables = tables_for(taken);
  std::ofstream out(utf8_path(output_path), std::ios::binary | std::ios::trunc);
  out << header(taken.front(), tables);
  for (const Taken& piece : taken) {
    const std::string why = write_taken(piece, tables, out);
    if (!why.empty()) return why;
  }
  out << ';';
  out.close();
  return out ? "" : "cannot write " + output_path;
}

}  // namespace

GifJoinResult join_gif_segments(const std::vector<GifSegment>& segments, int width,
                                const std::string& output_path) {
  GifJoinResult result;
  if (segments.empty()) return {"no segment holds a frame", {}};
  std::vector<Drawn> drawn;
  GifScreen screen;
  result.error = read_drawn_files(segments, width, drawn, screen);
  if (!result.error.empty()) return result;
  Choice choice = choose(segments, drawn, /*optimised=*/true, screen, result.notes);
  if (choice.cannot_follow) {
    // The optimised files before it left the screen in another way: none of them, then.
    result.notes = {"the segments are joined as drawn: " + choice.error};
    std::vector<std::string> ignored;
    choice = choose(segments, drawn, /*optimised=*/false, screen, ignored);
  }
  result.error = choice.error.empty() ? write_output(choice.taken, output_path) : choice.error;
  return result;
}

}  // namespace kalvoro
