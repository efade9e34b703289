/*
 * Serves a regular file through a Windows handle: open_regular_file opens the path, rejects what
 * is not a plain disk file by asking the open handle, and gives the handle to an OpenedFile, which
 * closes it when destroyed. Size and write time come from that same query, so they describe the
 * file that read_at reads.
 */
#include <windows.h>

#include "platform/opened_file.h"

namespace kalvoro {
namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t EPOCH_DIFFERENCE_100NS = 116444736000000000;

}  // namespace

OpenedFile::~OpenedFile() { ::CloseHandle(native_); }

std::optional<std::string_view> OpenedFile::read_at(std::uint64_t offset, std::size_t max_bytes) {
  if (buffer_.size() < max_bytes) buffer_.resize(max_bytes);
  OVERLAPPED at{};
  // The 64-bit offset travels in two halves: 0x100000002 gives Offset 2 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(native_, buffer_.data(), static_cast<DWORD>(max_bytes), &got, &at)) {
    // With an explicit offset, a read at the end of the file fails with this code, which becomes
    // the empty view that callers expect there.
    if (::GetLastError() == ERROR_HANDLE_EOF) return std::string_view();
    return std::nullopt;
  }
  return std::string_view(buffer_.data(), got);
}

std::shared_ptr<OpenedFile> open_regular_file(const std::filesystem::path& path, bool refuse_link,
                                              std::error_code& error) {
  // Opening the link itself leaves its reparse attribute visible to the check below, which then
  // refuses it.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (refuse_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder open, so it can be reported as is_a_directory.
  // Leaving out FILE_SHARE_WRITE keeps writers out while the handle is open; deleting stays
  // possible.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error.assign(static_cast<int>(::GetLastError()), std::system_category());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  std::errc failure{};
  if (!::GetFileInformationByHandle(file, &info)) {
    error.assign(static_cast<int>(::GetLastError()), std::system_category());
    ::CloseHandle(file);
    return nullptr;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    failure = std::errc::is_a_directory;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
             ::GetFileType(file) != FILE_TYPE_DISK) {
    failure = std::errc::invalid_argument;
  }
  if (failure != std::errc{}) {
    ::CloseHandle(file);
    error = std::make_error_code(failure);
    return nullptr;
  }
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const std::int64_t written =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime)
                                 << 32) |
                                info.ftLastWriteTime.dwLowDateTime);
  error.clear();
  // Three intervals past 1970 give 300 nanoseconds.
  return std::make_shared<OpenedFile>(file, size, (written - EPOCH_DIFFERENCE_100NS) * 100);
}

}  // namespace kalvoro
