#include "platform/file_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace kalvoro {
namespace {

// Largest chunk the kernel copies per call; it caps copy_file_range and sendfile anyway.
constexpr size_t CHUNK_BYTES = 1 << 30;
constexpr size_t BUFFER_BYTES = 1 << 20;

[[noreturn]] void throw_copy_error(const std::string& what, const std::filesystem::path& source,
                                   const std::filesystem::path& target, int error) {
  throw std::filesystem::filesystem_error(what, source, target,
                                          std::error_code(error, std::generic_category()));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a late write error (NFS, quota) is seen; gives errno or 0.
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Errors after which a slower path can still do the copy.
bool is_unsupported(int error) {
  return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP;
}

// Plain read/write from the current offsets to the end; gives errno or 0.
int copy_by_read_write(int in, int out) {
  std::string buffer(BUFFER_BYTES, '\0');
  for (;;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += put;
    }
  }
}

// sendfile from the current offsets, else read/write; gives errno or 0.
int copy_by_sendfile(int in, int out) {
  bool copied_any = false;
  for (;;) {
    ssize_t sent = ::sendfile(out, in, nullptr, CHUNK_BYTES);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (is_unsupported(errno)) return copy_by_read_write(in, out);
      return errno;
    }
    if (sent == 0) {
      // Files that report no size (/proc and the like) only give their content to read().
      return copied_any ? 0 : copy_by_read_write(in, out);
    }
    copied_any = true;
  }
}

// copy_file_range from the current offsets, falling back when the kernel cannot; errno or 0.
int copy_content(int in, int out) {
  bool copied_any = false;
  for (;;) {
    ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, CHUNK_BYTES, 0);
    if (copied < 0) {
      if (errno == EINTR) continue;
      // The offsets have moved past whatever was copied, so the fallback carries on from there.
      if (is_unsupported(errno)) return copy_by_sendfile(in, out);
      return errno;
    }
    if (copied == 0) return copied_any ? 0 : copy_by_read_write(in, out);
    copied_any = true;
  }
}

}  // namespace

void copy_file_for_owner(const std::filesystem::path& source,
                         const std::filesystem::path& target) {
  struct stat source_stat {};
  if (::stat(source.c_str(), &source_stat) != 0) {
    throw_copy_error("cannot examine the source", source, target, errno);
  }
  if (S_ISDIR(source_stat.st_mode)) {
    throw_copy_error("the source is a directory", source, target, EISDIR);
  }
  // Opening a FIFO would wait for a writer that never comes.
  if (S_ISFIFO(source_stat.st_mode)) {
    throw_copy_error("the source is a named pipe", source, target, EINVAL);
  }

  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw_copy_error("cannot open the source", source, target, errno);
  // The file might have been swapped since stat(); what was opened is what counts.
  if (::fstat(in.get(), &source_stat) != 0) {
    throw_copy_error("cannot examine the source", source, target, errno);
  }
  if (S_ISDIR(source_stat.st_mode)) {
    throw_copy_error("the source is a directory", source, target, EISDIR);
  }

  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) throw_copy_error("cannot create the copy", source, target, errno);

  int error = 0;
  const char* what = "cannot copy the content";
  if (::ioctl(out.get(), FICLONE, in.get()) != 0) error = copy_content(in.get(), out.get());
  // An overwritten target keeps its bits through the open; a new one lost some to the umask.
  if (error == 0 && ::fchmod(out.get(), 0600) != 0) {
    error = errno;
    what = "cannot set the permission bits of the copy";
  }
  if (int close_error = out.close(); error == 0 && close_error != 0) {
    error = close_error;
    what = "cannot finish the copy";
  }
  if (error != 0) {
    ::unlink(target.c_str());
    throw_copy_error(what, source, target, error);
  }
}

}  // namespace kalvoro
