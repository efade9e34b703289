// Range header values against file lengths. Input: the length on the first line, then the
// header value ("100\nbytes=0-9"); without a first line the length is 100.
#include <string>

#include "fuzz_support.h"
#include "http/byte_range.h"
#include "platform/ascii.h"

namespace kalvoro::fuzz {
namespace {

void check_range(std::string_view input) {
  const auto [first_line, header] = split_first_line(input);
  const std::uint64_t length = first_line ? leading_number(*first_line, 0) : 100;
  const ByteRange range = parse_range(header, length);
  const std::string detail = std::to_string(length) + " bytes, Range: " + std::string(header);

  if (!equals_ignoring_case(header.substr(0, 6), "bytes=") &&
      range.kind != ByteRange::Kind::Ignore) {
    property_broken("a value outside the bytes unit is not ignored", detail);
  }
  switch (range.kind) {
    case ByteRange::Kind::Part:
      if (range.first > range.last || range.last >= length) {
        property_broken("the part " + std::to_string(range.first) + "-" +
                            std::to_string(range.last) + " is not inside the file",
                        detail);
      }
      break;
    case ByteRange::Kind::Whole:
      // Only several ranges, or a range of an empty file, give the whole file.
      if (length != 0 && header.find(',') == std::string_view::npos) {
        property_broken("one range of a non-empty file gives the whole file", detail);
      }
      break;
    case ByteRange::Kind::Unsatisfiable:
    case ByteRange::Kind::Ignore:
      break;
  }
}

}  // namespace
}  // namespace kalvoro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvoro::fuzz::check_range(kalvoro::fuzz::input_text(data, size));
  return 0;
}
