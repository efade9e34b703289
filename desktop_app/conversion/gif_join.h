#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kalvoro {

// One piece of a GIF cut into time segments: its bytes (none: the piece holds no frame) and the
// number, in the whole GIF, of the first frame it owns; it owns the frames up to the next
// segment's first. Each segment but the first begins with the frame before its own (so that its
// first own frame can be drawn as a change to it), and a segment may go on past its own frames
// (so that ffmpeg gives its last own frame the delay up to the next); those copies are left out.
struct GifSegment {
  std::string_view gif;
  long long first_frame = 0;
};

// The whole GIF: the frames keep their bytes (image data, delays, disposal, transparency). A
// segment's first own frame is taken as it was drawn when the copy of the frame before it in
// the segment before leaves its picture in place, as the segment's own copy does; otherwise
// the frame before is taken from the segment too. When the segments' global colour tables
// differ (gifsicle numbers the colours of each one apart) the frames are renumbered to one
// table of the colours they use, or else carry their segment's table as a local one. The
// screen and the loop come from the first segment that holds a frame.
struct GifJoinResult {
  std::string gif;
  std::string error;  // why the segments cannot be joined, "" on success
};
GifJoinResult join_gif_segments(const std::vector<GifSegment>& segments);

}  // namespace kalvoro
