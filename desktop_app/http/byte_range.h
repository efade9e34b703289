#pragma once

#include <cstdint>
#include <string_view>

namespace kalvoro {

// What a Range header asks of a representation of a known length.
struct ByteRange {
  enum class Kind {
    Ignore,         // no valid range set in the "bytes" unit (any letter case): send it all
    Whole,          // several ranges, or one of an empty file: send it all as well
    Part,           // one satisfiable range: bytes first..last, both inclusive, inside the file
    Unsatisfiable,  // one range that no byte of the file satisfies
  };
  Kind kind = Kind::Ignore;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// The one byte range of a Range header value against length bytes. A range past the end is cut
// to the end; a suffix longer than the file is the whole file.
ByteRange parse_range(std::string_view header, std::uint64_t length);

}  // namespace kalvoro
