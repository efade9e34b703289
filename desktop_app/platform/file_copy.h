#pragma once

#include <filesystem>

namespace kalvoro {

// Copies source's content and permission bits to target (made or overwritten): on Linux through
// the kernel's copy path (a reflink where the file system has one, else copy_file_range); on
// Windows by reading and writing, the read-only attribute standing for the permission bits.
// Throws std::filesystem::filesystem_error (no partial target left); a folder, a named pipe or
// an unreadable source is a failure.
void copy_file_with_permissions(const std::filesystem::path& source,
                                const std::filesystem::path& target);

}  // namespace kalvoro
