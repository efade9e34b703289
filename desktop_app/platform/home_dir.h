#pragma once

#include <filesystem>
#include <optional>

namespace kalvoro {

constexpr const char* APP_NAME = "Kalvoro";
// "." followed by the lower-cased application name.
constexpr const char* APP_DATA_DIR_NAME = ".kalvoro";

// The user's home directory (HOME, else the password database; on Windows USERPROFILE, else the
// profile folder the shell knows), or nothing when it cannot be told.
std::optional<std::filesystem::path> home_directory();

}  // namespace kalvoro
