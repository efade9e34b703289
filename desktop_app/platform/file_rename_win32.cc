/*
 * Both renames go through one MoveFileExW call and differ only in its flags; a failure comes back
 * as a std::error_code.
 */
#include "platform/file_rename.h"

#include "platform/handle_win32.h"

namespace kalvoro {
namespace {

std::error_code move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                          DWORD flags) {
  if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return {};
  const DWORD error = ::GetLastError();
  // Windows has two codes for a taken name; both become the file_exists that the header promises.
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    return std::make_error_code(std::errc::file_exists);
  }
  return {static_cast<int>(error), std::system_category()};
}

}  // namespace

std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  // Without MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of turning into a copy
  // and delete.
  return move_file(from, to, MOVEFILE_REPLACE_EXISTING);
}

// Without MOVEFILE_REPLACE_EXISTING the system itself refuses a taken name.
std::error_code rename_without_replacing(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  return move_file(from, to, 0);
}

}  // namespace kalvoro
