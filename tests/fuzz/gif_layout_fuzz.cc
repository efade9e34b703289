// The block layout of the GIFs ffmpeg writes, read whole (for the estimate) and up to the first
// image (the check of a finished conversion). Input: the file's bytes.
#include <numeric>
#include <sstream>
#include <string>

#include "conversion/gif_layout.h"
#include "fuzz_support.h"

namespace kalvoro::fuzz {
namespace {

GifLayout layout_of(std::string_view bytes, bool first_image_only) {
  std::istringstream in{std::string(bytes)};
  return read_gif_layout(in, first_image_only);
}

void check_gif(std::string_view bytes) {
  const GifLayout whole = layout_of(bytes, false);
  const GifLayout first = layout_of(bytes, true);
  const std::string detail = "whole: '" + whole.problem + "', first image: '" + first.problem + "'";

  // What the whole read accepts, the first image's read accepts too, with the same header.
  if (whole.problem.empty() &&
      (!first.problem.empty() || first.header_bytes != whole.header_bytes)) {
    property_broken("the first image's read disagrees with the whole read: " + detail,
                    std::string(bytes));
  }
  if (whole.problem.empty()) {
    if (whole.frame_bytes.empty()) property_broken("a usable GIF without a frame", std::string(bytes));
    // The blocks counted, and the trailer when the file has one, are bytes of the file.
    const std::size_t counted = std::accumulate(whole.frame_bytes.begin(),
                                                whole.frame_bytes.end(), whole.header_bytes);
    if (whole.header_bytes < 13 || counted > bytes.size()) {
      property_broken(std::to_string(counted) + " bytes counted in a file of " +
                          std::to_string(bytes.size()),
                      std::string(bytes));
    }
  }
  if (first.problem.empty() && first.frame_bytes.size() != 1) {
    property_broken("the first image's read gives other than one frame", std::string(bytes));
  }
  for (const GifLayout* layout : {&whole, &first}) {
    if (layout->width < 0 || layout->width > 65535 || layout->height < 0 ||
        layout->height > 65535) {
      property_broken("a screen size outside 16 bits", std::string(bytes));
    }
  }
}

}  // namespace
}  // namespace kalvoro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvoro::fuzz::check_gif(kalvoro::fuzz::input_text(data, size));
  return 0;
}
