/*
 * Turns a Range header value and a file length into one decision about the bytes to send. The
 * value is split at its commas first, then the members are checked in turn, and one malformed
 * member makes the whole header ignored, however good the others are.
 */
#include "http/byte_range.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/ascii.h"

namespace kalvoro {
namespace {

// Digits only: a sign, a space inside or empty text gives nothing. Once saturated, the value stays
// at UINT64_MAX while the remaining characters are still checked.
std::optional<std::uint64_t> parse_position(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Positions beyond any file length behave alike, so saturate instead of overflowing.
    value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace

ByteRange parse_range(std::string_view header, std::uint64_t length) {
  constexpr std::string_view UNIT = "bytes=";
  if (header.size() < UNIT.size() || !equals_ignoring_case(header.substr(0, UNIT.size()), UNIT)) {
    return {};
  }
  std::string_view set = header.substr(UNIT.size());
  std::vector<std::string_view> ranges;
  while (true) {
    std::size_t comma = set.find(',');
    std::string_view range = trim_spaces_and_tabs(set.substr(0, comma));
    // Empty members are dropped, so "bytes=0-1,," still counts as a single range.
    if (!range.empty()) ranges.push_back(range);
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (ranges.empty()) return {};
  ByteRange whole{ByteRange::Kind::Whole};
  ByteRange result;
  for (std::string_view range : ranges) {
    std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) return {};
    std::string_view first_text = range.substr(0, dash);
    std::string_view last_text = range.substr(dash + 1);
    if (first_text.empty()) {
      auto suffix = parse_position(last_text);
      if (!suffix) return {};
      if (*suffix == 0) {
        result = {ByteRange::Kind::Unsatisfiable};
      } else if (length == 0) {
        result = whole;  // an empty file has no byte to name; send it as it is
      } else {
        // With length 1000, "-200" gives 800..999 and "-5000" gives 0..999.
        result = {ByteRange::Kind::Part, *suffix >= length ? 0 : length - *suffix, length - 1};
      }
    } else {
      auto first = parse_position(first_text);
      auto last = last_text.empty() ? std::optional<std::uint64_t>(UINT64_MAX)
                                    : parse_position(last_text);
      if (!first || !last || *last < *first) return {};
      if (*first >= length) {
        result = {ByteRange::Kind::Unsatisfiable};
      } else {
        // Here first < length, so length - 1 cannot wrap; "900-" of 1000 bytes gives 900..999.
        result = {ByteRange::Kind::Part, *first, std::min(*last, length - 1)};
      }
    }
  }
  // result holds just the last member's outcome, so it counts only when there was one.
  return ranges.size() == 1 ? result : whole;
}

}  // namespace kalvoro
