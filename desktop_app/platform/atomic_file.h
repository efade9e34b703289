#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kalvoro {

// What write_file_atomically does with a symbolic link that stands at the path.
enum class LinkAtPath {
  Followed,  // the file it leads to gets the content and the link stays (a file kept elsewhere)
  Replaced,  // the new file takes the link's place (a secret, which a planted link must not lead
             // away)
};

// Replaces path's content with content so that a crash or a full disk leaves either the old or
// the new file: writes a temporary file "." + name + ".tmp-XXXXXX" in the same folder, flushes
// it to disk, renames it over path. The file is its owner's alone (mode 0600), whatever the
// umask or the bits of the file it replaces. Throws std::filesystem::filesystem_error (the
// temporary file removed) on failure.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           LinkAtPath link = LinkAtPath::Followed);

// Renames from to to unless an entry stands at to (then std::errc::file_exists): an older file
// of that name is never replaced. In one step wherever the file system can refuse a taken name
// itself; on one that can neither refuse it nor make hard links, it looks first.
std::error_code rename_without_replacing(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

// Renames from to to in one step, replacing a file that stands at to: a reader sees the old
// file or the new one, never neither. The system's error, or none.
std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// Removes the temporary files that saves of path left when they were cut short (a crash, a
// kill); what cannot be removed stays.
void remove_stale_temporary_files(const std::filesystem::path& path);

}  // namespace kalvoro
