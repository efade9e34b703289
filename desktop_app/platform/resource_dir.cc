/*
 * Finds the directory that holds the program's resources and builds paths below it. The
 * executable's own location is asked of the system first, and a templates folder near it marks a
 * package; otherwise the directory compiled in, then one under the current directory, is taken.
 * Nothing is cached, so each call looks at the file system again.
 */
#include "platform/resource_dir.h"

#include <optional>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace kalvoro {
namespace {

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
#if defined(_WIN32)
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, from
    // 260 to 520 and on.
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::filesystem::path(buffer).parent_path();
#elif defined(__APPLE__)
  uint32_t size = 0;
  // With no buffer the call only stores the needed size.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  auto exe = std::filesystem::canonical(buffer.c_str(), ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
#else
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
#endif
}

// An installed package: <exe dir>/../share/kalvoro (Unix layout) or <exe dir> itself (a bundle
// folder, as on Windows), whichever holds "templates".
std::optional<std::filesystem::path> packaged_resource_dir() {
  auto exe_dir = executable_dir();
  if (!exe_dir) return std::nullopt;
  std::error_code ec;
  // When both hold templates, share/kalvoro wins.
  for (auto candidate : {*exe_dir / ".." / "share" / "kalvoro", *exe_dir}) {
    if (std::filesystem::is_directory(candidate / "templates", ec)) {
      return candidate.lexically_normal();
    }
  }
  return std::nullopt;
}

std::filesystem::path resource_dir() {
  if (auto packaged = packaged_resource_dir()) return *packaged;
  std::error_code ec;
#ifdef KALVORO_SOURCE_RESOURCE_DIR
  std::filesystem::path source_dir = KALVORO_SOURCE_RESOURCE_DIR;
  if (source_dir.is_absolute() && std::filesystem::is_directory(source_dir, ec)) return source_dir;
#endif
  return std::filesystem::absolute("desktop_app", ec);
}

}  // namespace

bool is_packaged_build() { return packaged_resource_dir().has_value(); }

std::filesystem::path get_resource_path(std::string_view relative_path) {
  std::filesystem::path result = resource_dir();
  // Appended as text, since operator/ would drop the directory if relative_path were absolute.
  result += std::filesystem::path::preferred_separator;
  result += std::filesystem::path(std::string(relative_path));
  return result;
}

}  // namespace kalvoro
