#pragma once

#include <string>
#include <vector>

namespace kalvoro {

// One piece of a GIF cut into time segments, as files: as ffmpeg drew it, one GIF frame for each
// frame of the stretch, and optimised (identical frames merged, their delays added; none when
// the path is "" or the file is missing or empty). Each segment owns the frames from
// first_frame up to the next segment's; each but the first begins with a copy of the frame
// before its own (so that its first own frame is drawn as a change to it), and each but the
// last goes on with a copy of the frame after (so that its last own frame gets the delay up to
// the next). A drawn file missing or empty holds no frame.
struct GifSegment {
  std::string drawn_path;
  std::string optimised_path;
  long long first_frame = 0;
};

struct GifJoinResult {
  std::string error;  // why no GIF was written, "" on success
  // Segments joined as drawn because their optimised files could not be used, and why.
  std::vector<std::string> notes;
};

// Writes at output_path the whole GIF of the segments, read one at a time. The drawn files say
// which span of time each segment owns; each segment's frames are taken by time from its
// optimised file (or its drawn one), a frame that runs over a segment's edge cut to it, so that
// the GIF shows each moment as the stretch does and lasts as long. Every frame taken is checked
// first: the screen must be width pixels wide and the same in every file, each image inside it
// with a colour table, and its codes must decode to exactly its pixels. A segment's optimised
// file that fails, or cannot follow the segment before without changing what is shown, is
// replaced by its drawn file; when the segments cannot be joined even so, nothing is written
// and error says why. When the files' global tables differ the frames are renumbered to one
// table of the colours they use, or else carry their file's table as a local one. The screen and
// the loop come from the first file taken. On failure a half-written output is left for the
// caller to remove.
GifJoinResult join_gif_segments(const std::vector<GifSegment>& segments, int width,
                                const std::string& output_path);

}  // namespace kalvoro
