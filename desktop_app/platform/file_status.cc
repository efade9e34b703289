#include "platform/file_status.h"

#include <system_error>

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

}  // namespace kalvoro
