#include "platform/file_status.h"

#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kalvoro {

std::filesystem::path utf8_path(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string absolute_path_text(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(utf8_path(path), error);
  if (error) return "";
  const std::u8string text = absolute.lexically_normal().u8string();
  return std::string(text.begin(), text.end());
}

EntryKind entry_kind(const std::string& path) {
  // A NUL would cut the path short in the system call and test another entry.
  if (path.empty() || path.find('\0') != std::string::npos) return EntryKind::None;
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(utf8_path(path), error);
  switch (status.type()) {
    case std::filesystem::file_type::none:
    case std::filesystem::file_type::not_found:
      return EntryKind::None;
    case std::filesystem::file_type::regular:
      return EntryKind::RegularFile;
    case std::filesystem::file_type::directory:
      return EntryKind::Directory;
    default:
      return EntryKind::Other;
  }
}

bool entry_stands(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

bool can_make_entries_in(const std::string& path) {
  if (entry_kind(path) != EntryKind::Directory) return false;
#ifdef _WIN32
  // A folder's read-only attribute keeps no file out of it; its access list shows at the write.
  return true;
#else
  return access(path.c_str(), W_OK | X_OK) == 0;
#endif
}

}  // namespace kalvoro
