#include "platform/home_dir.h"

#include <cstdlib>

#ifdef _WIN32
#include <shlobj.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace kalvoro {

std::optional<std::filesystem::path> home_directory() {
#ifdef _WIN32
  // Wide, since the ANSI code page cannot spell every user name.
  const wchar_t* profile = _wgetenv(L"USERPROFILE");
  if (profile != nullptr && *profile != L'\0') return std::filesystem::path(profile);
  // No USERPROFILE (a stripped environment): the shell still knows the profile folder.
  wchar_t* known = nullptr;
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known)) && *known != L'\0') {
    folder = std::filesystem::path(known);
  }
  CoTaskMemFree(known);
  return folder;
#else
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  // No HOME (a service account, a stripped environment): the password database still knows.
  const passwd* entry = getpwuid(getuid());
  if (entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0') {
    return std::filesystem::path(entry->pw_dir);
  }
  return std::nullopt;
#endif
}

}  // namespace kalvoro
