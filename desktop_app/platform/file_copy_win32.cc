#include "platform/file_copy.h"

#include <string>
#include <system_error>

#include "platform/handle_win32.h"

namespace kalvoro {
namespace {

constexpr DWORD BUFFER_BYTES = 1 << 20;

// Call this straight after the call that failed: a later Win32 call on the same thread may
// overwrite the code.
std::error_code last_error() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

[[noreturn]] void throw_copy_error(const std::string& what, const std::filesystem::path& source,
                                   const std::filesystem::path& target, std::error_code error) {
  throw std::filesystem::filesystem_error(what, source, target, error);
}

// Reads in to its end and writes it all to out.
std::error_code copy_content(HANDLE in, HANDLE out) {
  std::string buffer(BUFFER_BYTES, '\0');
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, buffer.data(), BUFFER_BYTES, &got, nullptr)) return last_error();
    // A read that succeeds with zero bytes is the end of the file.
    if (got == 0) return {};
    // A write may take less than it was given: with got at 1000 and a first put of 600, the next
    // round writes 400 bytes from offset 600.
    for (DWORD done = 0; done < got;) {
      DWORD put = 0;
      if (!::WriteFile(out, buffer.data() + done, got - done, &put, nullptr)) return last_error();
      done += put;
    }
  }
}

}  // namespace

void copy_file_for_owner(const std::filesystem::path& source,
                         const std::filesystem::path& target) {
  // Backup semantics open a folder too, so that it is told apart from an unreadable file.
  Handle in(::CreateFileW(source.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
                          nullptr));
  if (!in) throw_copy_error("cannot open the source", source, target, last_error());
  if (::GetFileType(in.get()) == FILE_TYPE_PIPE) {
    throw_copy_error("the source is a named pipe", source, target,
                     std::make_error_code(std::errc::invalid_argument));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(in.get(), &info)) {
    throw_copy_error("cannot examine the source", source, target, last_error());
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    throw_copy_error("the source is a directory", source, target,
                     std::make_error_code(std::errc::is_a_directory));
  }

  // DELETE lets a failed copy remove itself through the handle it was written with.
  Handle out(::CreateFileW(target.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) throw_copy_error("cannot create the copy", source, target, last_error());

  // A plain file, whatever the source's attributes: a read-only copy could not be removed.
  if (std::error_code error = copy_content(in.get(), out.get())) {
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    ::SetFileInformationByHandle(out.get(), FileDispositionInfo, &dispose, sizeof dispose);
    throw_copy_error("cannot copy the content", source, target, error);
  }
}

}  // namespace kalvoro
