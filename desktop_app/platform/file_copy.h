#pragma once

#include <filesystem>

namespace kalvoro {

// Copies source's content to target (made or overwritten), a file its owner alone may read and
// write (mode 0600) whatever the source's permission bits: on Linux through the kernel's copy
// path (a reflink where the file system has one, else copy_file_range); on Windows by reading
// and writing, the folder's access rules applying. Throws std::filesystem::filesystem_error (no
// partial target left); a folder, a named pipe or an unreadable source is a failure.
void copy_file_for_owner(const std::filesystem::path& source,
                         const std::filesystem::path& target);

}  // namespace kalvoro
