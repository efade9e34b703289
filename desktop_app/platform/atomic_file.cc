/*
 * Saves a file by writing a hidden temporary sibling, flushing and closing it, and only then
 * renaming it over the target; a failure up to and including the rename deletes the sibling and
 * throws. The sibling's name is a prefix built from the target plus a random suffix, and the
 * clean-up of leftovers recognises files by that same pattern, so the two must change together.
 * Windows and POSIX have separate bodies for the same steps. The plain renames return an error
 * code instead of throwing.
 */
#include "platform/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kalvoro {
namespace fs = std::filesystem;
namespace {

// error is an errno value.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Each thread seeds its own engine, so concurrent saves share no generator state and need no lock.
std::string random_suffix() {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 engine{std::random_device{}()};
  // The bounds are inclusive and sizeof counts the closing NUL: 37 - 2 = 35 is the index of "9",
  // the last of 36 characters.
  std::uniform_int_distribution<int> pick(0, sizeof ALPHABET - 2);
  std::string suffix(6, ' ');
  for (char& c : suffix) c = ALPHABET[pick(engine)];
  return suffix;
}

// A rewrite in place goes through a symbolic link; so must the replacement, or the link would
// be replaced by a plain file.
fs::path resolved_target(const fs::path& path) {
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(path, error))) return path;
  fs::path target = fs::weakly_canonical(path, error);
  return error ? path : target;
}

// The name that every temporary file of a save of target begins with.
std::string temporary_prefix(const fs::path& target) {
  return "." + target.filename().string() + ".tmp-";
}

#ifdef _WIN32

// The folder's access rules apply: a user's data folder is the user's alone already.
void write_file_atomically_here(const fs::path& target, std::string_view content) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = folder / (fs::path(temporary_prefix(target)).wstring() +
                     fs::path(random_suffix()).wstring());
    fd = _wopen(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0 && errno != EEXIST) fail("cannot create temporary file", target, errno);
  }
  if (fd < 0) fail("cannot create temporary file", target, EEXIST);
  // The error arrives by value, so closing and deleting here cannot overwrite the errno being
  // reported. It does not return, because fail throws.
  auto give_up = [&](const char* what, int error) {
    if (fd >= 0) _close(fd);
    _wunlink(temp.c_str());
    fail(what, target, error);
  };
  for (std::size_t written = 0; written < content.size();) {
    // _write returns an int, so the count must stay within its range: 3 GiB goes out in pieces of
    // at most 1 GiB.
    auto chunk = static_cast<unsigned>(std::min<std::size_t>(content.size() - written, 1u << 30));
    int n = _write(fd, content.data() + written, chunk);
    if (n < 0) give_up("cannot write temporary file", errno);
    written += static_cast<std::size_t>(n);
  }
  if (_commit(fd) != 0) give_up("cannot flush temporary file", errno);
  int closing = _close(fd);
  fd = -1;
  if (closing != 0) give_up("cannot close temporary file", errno);
  if (!MoveFileExW(temp.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Read before the deletion, which may change it. It is a Win32 code and not an errno, hence
    // the system category here instead of give_up.
    int error = static_cast<int>(GetLastError());
    _wunlink(temp.c_str());
    throw fs::filesystem_error("cannot replace file", target,
                               std::error_code(error, std::system_category()));
  }
}

#else

void write_file_atomically_here(const fs::path& target, std::string_view content) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // rename cannot move a file across file systems, so the temporary one is made beside the
    // target.
    temp = folder / (temporary_prefix(target) + random_suffix());
    // With O_EXCL a taken name, even a symbolic link, fails with EEXIST, and the loop draws
    // another suffix.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) fail("cannot create temporary file", target, errno);
  }
  if (fd < 0) fail("cannot create temporary file", target, EEXIST);

  auto give_up = [&](const char* what, int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    fail(what, target, error);
  };
  // A umask can only take bits away; this puts back the owner's if it took them too.
  if (::fchmod(fd, 0600) != 0) give_up("cannot set permissions of temporary file", errno);
  for (std::size_t written = 0; written < content.size();) {
    // write may take only part of what is left, so the next round goes on from there; empty
    // content skips the loop and leaves an empty file.
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      give_up("cannot write temporary file", errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // Must come before the rename: otherwise a crash could leave the target's name on a file whose
  // content never reached the disk.
  if (::fsync(fd) != 0) give_up("cannot flush temporary file", errno);
  int closing = ::close(fd);
  // Cleared even when close failed, so that give_up does not close a descriptor number that
  // another thread may hold by then.
  fd = -1;
  if (closing != 0) give_up("cannot close temporary file", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) give_up("cannot replace file", errno);

  // Makes the rename itself survive a crash; the new content is in place either way.
  int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
}

#endif

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           LinkAtPath link) {
  // The rename acts on the last name of the path itself, so an unresolved path has its link
  // replaced and not the file behind it.
  write_file_atomically_here(link == LinkAtPath::Followed ? resolved_target(path) : path, content);
}

std::error_code rename_without_replacing(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
#ifdef _WIN32
  // Without MOVEFILE_REPLACE_EXISTING the move fails when to is taken.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  const DWORD error = GetLastError();
  // Both codes become the one error that callers test for on either system.
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    return std::make_error_code(std::errc::file_exists);
  }
  return std::error_code(static_cast<int>(error), std::system_category());
#else
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL and ENOSYS mean that the flag or the call is not supported, so a slower way is tried.
  // Any other error is final, including EEXIST, which compares equal to std::errc::file_exists.
  if (errno != EINVAL && errno != ENOSYS) return std::error_code(errno, std::generic_category());
  // A file system without that flag: a second name that cannot replace one, then the old one
  // goes.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  // A taken name ends here too, since link fails with EEXIST; only a refusal of hard links as such
  // goes on.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOTSUP) {
    return std::error_code(errno, std::generic_category());
  }
  // Nor hard links (some network and FUSE file systems): look, then rename.
  std::error_code error;
  // symlink_status does not follow links, so a dangling link at the new name counts as taken.
  if (fs::exists(fs::symlink_status(to, error))) return std::make_error_code(std::errc::file_exists);
  return rename_replacing(from, to);
#endif
}

std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
#ifdef _WIN32
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
#else
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::error_code(errno, std::generic_category());
#endif
}

// A save still under way has a file of the same pattern, so call this only while no save of path
// is running.
void remove_stale_temporary_files(const std::filesystem::path& path) {
  const fs::path target = resolved_target(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string prefix = temporary_prefix(target);
  std::error_code error;
  // If the folder cannot be opened, the error form gives an end iterator and the loop does
  // nothing.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    // The 6 is the length of random_suffix. For "a.txt" the prefix ".a.txt.tmp-" has 11
    // characters, so only names of 17 match.
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
}

}  // namespace kalvoro
