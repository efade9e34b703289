#pragma once

#include <filesystem>
#include <string_view>

namespace kalvoro {

// Who may read a file written by write_file_atomically.
enum class FileAccess {
  AsBefore,   // an existing file's permission bits; a new file's as the umask gives them
  OwnerOnly,  // only its owner (mode 0600), whatever it had (secrets)
};

// Replaces path's content with content so that a crash or a full disk leaves either the old or
// the new file: writes a temporary file "." + name + ".tmp-XXXXXX" in the same folder, flushes
// it to disk, renames it over path. Throws std::filesystem::filesystem_error (the temporary file
// removed) on failure.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           FileAccess access = FileAccess::AsBefore);

// Removes the temporary files that saves of path left when they were cut short (a crash, a
// kill); what cannot be removed stays.
void remove_stale_temporary_files(const std::filesystem::path& path);

}  // namespace kalvoro
