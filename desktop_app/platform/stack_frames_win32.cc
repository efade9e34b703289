#include <boost/stacktrace/frame.hpp>

#include "platform/stack_frames.h"

namespace kalvoro {

// Boost.Stacktrace's own lookup: under MSVC the debugger engine reads the program's PDB; a MinGW
// build gets addresses only. One function per address, so inlined calls are not told apart.
void describe_frame(const void* address, std::vector<FrameInfo>& frames) {
  const boost::stacktrace::frame frame(address);
  const std::size_t line = frame.source_line();
  if (line == 0) {
    frames.push_back(unplaced_frame(frame.name(), address));
    return;
  }
  frames.push_back({frame.name(), frame.source_file(), static_cast<int>(line)});
}

}  // namespace kalvoro
