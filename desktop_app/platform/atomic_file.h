#pragma once

#include <filesystem>
#include <string_view>

namespace kalvoro {

// Replaces path's content with content so that a crash or a full disk leaves either the old or
// the new file: writes a temporary file in the same folder, flushes it to disk, renames it over
// path. Throws std::filesystem::filesystem_error (the temporary file removed) on failure.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace kalvoro
