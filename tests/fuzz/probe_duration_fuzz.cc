// The duration ffprobe prints. Input: its standard output.
#include <charconv>
#include <cmath>
#include <string>

#include "conversion/media.h"
#include "fuzz_support.h"
#include "platform/decimal_text.h"
#include "platform/utf8.h"

namespace kalvoro::fuzz {
namespace {

// Holds one reading of the output against readings of altered text and against std::from_chars;
// with no duration there is nothing to compare.
void check_probe_output(std::string_view output) {
  // The route hands over valid UTF-8 only.
  if (find_invalid_utf8(output)) return;
  const std::optional<double> duration = duration_from_probe_output(output);
  if (!duration) return;
  const std::string text(output);
  // NaN is unequal even to itself, so the comparisons below would fail for it under a misleading
  // message.
  if (std::isnan(*duration)) property_broken("a duration that is not a number", text);

  const std::string_view number = strip_white_space(output);
  // A value read from "inf", "0x10" or "1 2" is reported here, for its letters or its inner space.
  if (number.find_first_not_of("0123456789+-.eE") != std::string_view::npos) {
    property_broken("a duration read from more than a number", text);
  }
  if (duration_from_probe_output("\n " + text + "\t\r\n") != duration) {
    property_broken("white space around the number changes it", text);
  }
  // The standard library's locale-free reader agrees (it takes no "+" sign).
  const std::string_view unsigned_number = number.starts_with('+') ? number.substr(1) : number;
  double expected = 0;
  const auto [end, error] = std::from_chars(
      unsigned_number.data(), unsigned_number.data() + unsigned_number.size(), expected);
  // An out-of-range number leaves expected at 0, so only an error-free read is compared. It must
  // also reach the end: in "1.5e" it stops before the e.
  if (error == std::errc() && (end != unsigned_number.data() + unsigned_number.size() ||
                               expected != *duration)) {
    property_broken("the duration " + std::to_string(*duration) + " is not the number's value",
                    text);
  }
  // Infinity is left out; a finite value must come back exactly equal, with no tolerance.
  if (std::isfinite(*duration) &&
      duration_from_probe_output(format_shortest_decimal(*duration, false)) != duration) {
    property_broken("the duration written out does not read back", text);
  }
}

}  // namespace
}  // namespace kalvoro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvoro::fuzz::check_probe_output(kalvoro::fuzz::input_text(data, size));
  return 0;
}
