#include "platform/home_dir.h"

#include <cstdlib>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace kalvoro {

std::optional<std::filesystem::path> home_directory() {
#ifdef _WIN32
  const char* profile = std::getenv("USERPROFILE");
  if (profile != nullptr && *profile != '\0') return std::filesystem::path(profile);
  return std::nullopt;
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
