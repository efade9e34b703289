#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kalvoro {

// The output time in seconds of one ffmpeg statistics line ("frame=  45 ... time=00:00:03.00
// bitrate=..."), or nothing when the line has no readable time ("time=N/A", none at all).
// A negative time reads as 0.
std::optional<double> progress_time_of(std::string_view line);

// Splits ffmpeg's standard error, arriving in pieces, into lines ended by "\r" or "\n" and
// hands each statistics line's time to a callback.
class ProgressReader {
 public:
  // Feeds one piece; gives the output time of the last complete statistics line in it, if any.
  std::optional<double> feed(std::string_view piece);

 private:
  std::string partial_;  // the start of a line whose end has not come yet (bounded)
};

}  // namespace kalvoro
