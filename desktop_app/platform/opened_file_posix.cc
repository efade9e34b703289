/*
 * Serves a regular file by descriptor: open_regular_file opens the path, inspects the descriptor
 * it now holds and passes it to an OpenedFile, whose destructor closes it. Because the type check
 * uses the descriptor and not the path, the file checked is the file read. Each read names its own
 * offset, so reads share the buffer but no file position.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/opened_file.h"

namespace kalvoro {

OpenedFile::~OpenedFile() { ::close(native_); }

std::optional<std::string_view> OpenedFile::read_at(std::uint64_t offset, std::size_t max_bytes) {
  // Made at the first read, so a reply that never sends its body costs no buffer.
  if (buffer_.size() < max_bytes) buffer_.resize(max_bytes);
  ssize_t got;
  do {
    got = ::pread(native_, buffer_.data(), max_bytes, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  // End of file is not a failure: pread then gives 0 and the caller gets an empty view.
  if (got < 0) return std::nullopt;
  return std::string_view(buffer_.data(), static_cast<std::size_t>(got));
}

std::shared_ptr<OpenedFile> open_regular_file(const std::filesystem::path& path, bool refuse_link,
                                              std::error_code& error) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it changes nothing for regular files.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (refuse_link ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    error.assign(errno, std::generic_category());
    return nullptr;
  }
  struct stat info {};
  const int failure = ::fstat(fd, &info) != 0  ? errno
                      : S_ISDIR(info.st_mode)  ? EISDIR
                      : !S_ISREG(info.st_mode) ? EINVAL
                                               : 0;
  if (failure != 0) {
    ::close(fd);
    error.assign(failure, std::generic_category());
    return nullptr;
  }
#ifdef __APPLE__
  const struct timespec mtime = info.st_mtimespec;
#else
  const struct timespec mtime = info.st_mtim;
#endif
  error.clear();
  // From here the OpenedFile owns fd. Seconds 2 and nanoseconds 5 become 2000000005.
  return std::make_shared<OpenedFile>(
      fd, static_cast<std::uint64_t>(info.st_size),
      static_cast<std::int64_t>(mtime.tv_sec) * 1000000000 + mtime.tv_nsec);
}

}  // namespace kalvoro
