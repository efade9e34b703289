#pragma once

#include <filesystem>
#include <system_error>

namespace kalvoro {

// Renames from to to in one step, replacing a file that stands at to: a reader sees the old
// file or the new one, never neither. The system's error, or none.
std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// Renames from to to only while nothing stands at to (std::errc::file_exists when something
// does), in one step wherever the file system can refuse a taken name itself; on one that can
// neither refuse it nor make hard links (FAT), it looks first. The system's error, or none.
std::error_code rename_without_replacing(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

}  // namespace kalvoro
