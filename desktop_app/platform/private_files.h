#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace kalvoro {

// Folders and files that only their owner may open (the data directory, the work folders and
// what is in them), whatever the umask. On Windows the user's profile folder already keeps
// them to the user: nothing is checked or changed there.

// What make_private_folder found or did.
struct PrivateFolder {
  bool made = false;  // this call made the folder, so it is the caller's to remove
  std::string error;  // empty: the folder stands, belongs to this user and is open to no one else
};

// Makes folder (never its parents) with mode 0700, or takes the folder that stands there, links
// followed, when it belongs to this user, taking away whatever access it gave others. A
// non-folder in the way, a folder of another user, or a call of the system that fails gives an
// error that names the reason.
PrivateFolder make_private_folder(const std::filesystem::path& folder);

// Makes path an empty file that its owner alone may read and write (mode 0600), or empties the
// file of this user's that is there, so that a child told to write it keeps those bits; a link
// at path is not followed.
std::error_code make_private_file(const std::filesystem::path& path);

// Opens path for appending, made with mode 0600 when missing; a file of this user's that gave
// others access loses it. Null, with errno set, when it cannot be opened.
std::FILE* open_private_file_for_append(const std::filesystem::path& path);

}  // namespace kalvoro
