#pragma once

#include <filesystem>
#include <system_error>

namespace kalvoro {

// An exclusive advisory lock on a lock file, held by this object for its life: flock on POSIX,
// LockFileEx on Windows. Every process that takes the lock on the same path waits for the one
// that holds it; processes that do not take it are not kept out. The lock file is made (mode
// 0600) when missing and never removed, so that two processes never lock two different files.
class FileLock {
 public:
  // Blocks until the lock on path is held; error() tells when it could not be taken.
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Empty while the lock is held; else the system's reason it is not.
  const std::error_code& error() const { return error_; }

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // HANDLE
#else
  int fd_ = -1;
#endif
  std::error_code error_;
};

}  // namespace kalvoro
