#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <string>
#include <vector>

namespace kalvoro {

// The blocks of a GIF as far as they were read.
struct GifLayout {
  int width = 0;   // the logical screen
  int height = 0;
  // The signature, the screen descriptor, the global colour table and the extensions before
  // the first frame.
  std::size_t header_bytes = 0;
  // Each frame's bytes: the extensions just before its image (its delay), its descriptor,
  // local colour table and image data.
  std::vector<std::size_t> frame_bytes;
  // Why the GIF is not usable, or "" when it is: it must begin with "GIF87a" or "GIF89a", hold
  // at least one image and its blocks must be whole up to the trailer (or up to the first
  // image when only that is asked for).
  std::string problem;
};

// Reads the GIF from in; with first_image_only it stops at the first image's descriptor.
GifLayout read_gif_layout(std::istream& in, bool first_image_only);

// Why the file at path is not a usable GIF ("" when it is), reading only up to its first image;
// a missing or unreadable file says so.
std::string why_not_a_gif(const std::filesystem::path& path);

}  // namespace kalvoro
