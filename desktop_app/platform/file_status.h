#pragma once

#include <filesystem>
#include <string>

namespace kalvoro {

// The path named by UTF-8 text (the program keeps every path as UTF-8 text; Windows would read
// a plain string in the ANSI code page).
std::filesystem::path utf8_path(const std::string& path);

// path made absolute against the working folder, with "." and ".." taken out (UTF-8 text); ""
// when there is no working folder to read a relative one against.
std::string absolute_path_text(const std::string& path);

// What stands at a path once links are followed. A path holding a NUL byte, or one that
// cannot be examined, names nothing.
enum class EntryKind { None, RegularFile, Directory, Other };
EntryKind entry_kind(const std::string& path);

// Whether this user may make entries in the folder at path (links followed): false for
// anything but a folder. On Windows a folder's access list is left to the write itself.
bool can_make_entries_in(const std::string& path);

// Any kind of entry.
inline bool entry_exists(const std::string& path) { return entry_kind(path) != EntryKind::None; }

// Whether any entry stands at path itself, links not followed (a dangling link stands too). A
// path that cannot be examined names nothing.
bool entry_stands(const std::filesystem::path& path);

}  // namespace kalvoro
