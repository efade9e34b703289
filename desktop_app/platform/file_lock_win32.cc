#include "platform/file_lock.h"
#include "platform/handle_win32.h"

namespace kalvoro {

FileLock::FileLock(const std::filesystem::path& path) {
  // Sharing read and write lets every process open the file; the byte-range lock keeps them
  // apart.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error_.assign(static_cast<int>(::GetLastError()), std::system_category());
    return;
  }
  OVERLAPPED whole_file{};
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole_file)) {
    error_.assign(static_cast<int>(::GetLastError()), std::system_category());
    ::CloseHandle(handle);
    return;
  }
  handle_ = handle;
}

// Closing the handle lets the lock go.
FileLock::~FileLock() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace kalvoro
