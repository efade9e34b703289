#pragma once

#include <filesystem>
#include <istream>
#include <string>

namespace kalvoro {

// Why the GIF read from in is not usable, or "" when it is: it must begin with "GIF87a" or
// "GIF89a" and hold at least one image. Reads only up to the first image.
std::string why_not_a_gif(std::istream& in);

// The same for the file at path; a missing or unreadable file says so.
std::string why_not_a_gif(const std::filesystem::path& path);

}  // namespace kalvoro
