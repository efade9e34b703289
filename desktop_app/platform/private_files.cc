#include "platform/private_files.h"

#include <cerrno>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kalvoro {

#ifdef _WIN32

PrivateFolder make_private_folder(const std::filesystem::path& folder) {
  PrivateFolder result;
  std::error_code error;
  result.made = std::filesystem::create_directory(folder, error);
  if (error) {
    result.error = error.message();
  } else if (!std::filesystem::is_directory(folder, error)) {
    result.error = std::make_error_code(std::errc::not_a_directory).message();
  }
  return result;
}

std::error_code make_private_file(const std::filesystem::path& path) {
  const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                        _S_IREAD | _S_IWRITE);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  _close(fd);
  return {};
}

std::FILE* open_private_file_for_append(const std::filesystem::path& path) {
  return _wfopen(path.c_str(), L"ab");
}

#else

namespace {

constexpr mode_t OTHERS_ACCESS = S_IRWXG | S_IRWXO;

std::string system_message(int error) { return std::generic_category().message(error); }

}  // namespace

PrivateFolder make_private_folder(const std::filesystem::path& folder) {
  PrivateFolder result;
  if (::mkdir(folder.c_str(), 0700) == 0) {
    result.made = true;
  } else if (errno != EEXIST) {
    result.error = system_message(errno);
    return result;
  }
  // Checked and changed through one descriptor, so that what is checked is what is changed.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    result.error = system_message(errno);
    return result;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    result.error = system_message(errno);
  } else if (info.st_uid != ::geteuid()) {
    result.error = "it belongs to another user";
  } else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result.error = "its permissions cannot be set: " + system_message(errno);
  }
  ::close(fd);
  return result;
}

std::error_code make_private_file(const std::filesystem::path& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  struct stat info {};
  int error = 0;
  if (::fstat(fd, &info) != 0 || ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    error = errno;
  }
  ::close(fd);
  return std::error_code(error, std::generic_category());
}

std::FILE* open_private_file_for_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat info {};
  // A file that an earlier version left open to others is closed to them; one that cannot be
  // changed is still written.
  if (::fstat(fd, &info) == 0 && (info.st_mode & OTHERS_ACCESS) != 0 &&
      info.st_uid == ::geteuid()) {
    ::fchmod(fd, info.st_mode & 07777 & ~OTHERS_ACCESS);
  }
  std::FILE* file = ::fdopen(fd, "ab");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
}

#endif

}  // namespace kalvoro
