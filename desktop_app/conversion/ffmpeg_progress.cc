/*
 * Turns the text ffmpeg writes while it runs into times in seconds. Pieces of that text are
 * gathered into lines, and each finished line goes through parsers that keep no state of their
 * own: one for the "time=" clock of statistics lines, two for fields of "-debug_ts" lines. Only
 * the reader holds state between calls, namely the unfinished line and the last decoded time. The
 * list of stage names also serves to strip those lines from a log.
 */
#include "conversion/ffmpeg_progress.h"

#include <array>
#include <cmath>

#include "platform/ascii.h"
#include "platform/decimal_text.h"

namespace kalvoro {
namespace {

// A statistics line is short; anything longer is not one and is not kept whole.
constexpr std::size_t MAX_LINE_BYTES = 4096;

// Exactly count digits at text[at], as a number.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_ascii_digit(text[i])) return std::nullopt;
    // Callers ask for at most nine digits, so the value stays within an int.
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The stages whose packets and frames "-debug_ts" reports, as its lines begin.
constexpr std::string_view DECODER_LINE_START = "decoder -> ";
constexpr std::string_view MUXER_LINE_START = "muxer <- ";
constexpr std::array<std::string_view, 7> TIMESTAMP_LINE_STARTS = {
    "demuxer -> ", "demuxer+ffmpeg -> ", DECODER_LINE_START, "filter -> ",
    "encoder <- ", "encoder -> ", MUXER_LINE_START};

bool is_timestamp_line(std::string_view line) {
  for (std::string_view start : TIMESTAMP_LINE_STARTS) {
    if (line.substr(0, start.size()) == start) return true;
  }
  return false;
}

// The value of " key:value" in a line of "key:value" fields, up to the next space.
std::optional<std::string_view> field_of(std::string_view line, std::string_view key) {
  for (std::size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
    // Only a whole field name counts: a space before it and a colon after it. A key found inside a
    // longer name is passed over and the search goes on.
    if (at == 0 || line[at - 1] != ' ' || line.substr(at + key.size(), 1) != ":") continue;
    std::string_view value = line.substr(at + key.size() + 1);
    return value.substr(0, value.find(' '));
  }
  return std::nullopt;
}

// The time in the field key of a video line of the stage that begins with start.
std::optional<double> video_time_of(std::string_view line, std::string_view start,
                                    std::string_view key) {
  // A line without a type field fails here too, as an empty optional never equals "video".
  if (line.substr(0, start.size()) != start || field_of(line, "type") != "video") {
    return std::nullopt;
  }
  const std::optional<std::string_view> value = field_of(line, key);
  if (!value) return std::nullopt;
  const std::optional<double> time = parse_decimal_text(*value);
  if (!time || !std::isfinite(*time)) return std::nullopt;
  return time;
}

}  // namespace

std::optional<double> decoded_time_of(std::string_view line) {
  return video_time_of(line, DECODER_LINE_START, "best_effort_ts_time");
}

std::optional<double> muxed_time_of(std::string_view line) {
  return video_time_of(line, MUXER_LINE_START, "pkt_pts_time");
}

std::string without_timestamp_lines(std::string_view text) {
  std::string kept;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    // The line ending is kept or dropped with its line. A last line without an ending runs to the
    // end of the text, which empties it and ends the loop.
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (!is_timestamp_line(text.substr(0, end))) kept += text.substr(0, next);
    text.remove_prefix(next);
  }
  return kept;
}

std::optional<double> progress_time_of(std::string_view line) {
  const std::size_t key = line.rfind("time=");
  if (key == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(key + 5);
  bool negative = false;
  if (!value.empty() && value.front() == '-') {
    negative = true;
    value.remove_prefix(1);
  }
  // HH:MM:SS with an optional fraction; the hours may have more than two digits.
  std::size_t hour_digits = 0;
  // Stopping at nine digits keeps the hours within an int; a tenth digit then stands where the
  // colon must be, and the time is refused.
  while (hour_digits < value.size() && hour_digits < 9 && is_ascii_digit(value[hour_digits])) {
    ++hour_digits;
  }
  if (hour_digits < 2) return std::nullopt;
  const std::optional<int> hours = digits_at(value, 0, hour_digits);
  // The length is tested before the colons are looked at: "00:00:03" has two hour digits and needs
  // 8 characters, with colons at 2 and 5.
  if (!hours || value.size() < hour_digits + 6 || value[hour_digits] != ':' ||
      value[hour_digits + 3] != ':') {
    return std::nullopt;
  }
  const std::optional<int> minutes = digits_at(value, hour_digits + 1, 2);
  const std::optional<int> seconds = digits_at(value, hour_digits + 4, 2);
  if (!minutes || !seconds || *minutes > 59 || *seconds > 59) return std::nullopt;
  double fraction = 0;
  double scale = 0.1;
  // The first turn expects the dot, the next ones take up to nine digits: ".25" adds 2 * 0.1, then
  // 5 * 0.01. Anything else ends the fraction, so text after the seconds does no harm.
  for (std::size_t i = hour_digits + 6; i < value.size() && i < hour_digits + 16; ++i) {
    if (i == hour_digits + 6) {
      if (value[i] != '.') break;
      continue;
    }
    if (!is_ascii_digit(value[i])) break;
    fraction += (value[i] - '0') * scale;
    scale /= 10;
  }
  // The sign is applied only here, so a malformed negative time still gives nothing rather than 0.
  if (negative) return 0.0;
  return *hours * 3600.0 + *minutes * 60.0 + *seconds + fraction;
}

std::optional<double> ProgressReader::feed(std::string_view piece) {
  std::optional<double> latest;
  for (char c : piece) {
    if (c == '\r' || c == '\n') {
      // Later lines overwrite earlier ones: "time=00:00:01.00\rtime=00:00:02.00\rtime=00" gives 2
      // and leaves "time=00" for the next piece.
      if (std::optional<double> time = progress_time_of(partial_)) {
        latest = time;
      } else if (std::optional<double> muxed = muxed_time_of(partial_)) {
        latest = muxed;
      }
      // Kept apart from the returned time and not reset between pieces, so it lasts until another
      // decoder line replaces it.
      if (std::optional<double> time = decoded_time_of(partial_)) decoded_ = time;
      partial_.clear();
    } else if (partial_.size() < MAX_LINE_BYTES) {
      // Past the limit characters are dropped until the line ends; what was kept is then still
      // parsed.
      partial_ += c;
    }
  }
  return latest;
}

}  // namespace kalvoro
