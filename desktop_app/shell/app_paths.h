#pragma once

#include <filesystem>

namespace kalvoro {

// The data directory and the shell's files in it, fixed once at start-up.
struct AppPaths {
  std::filesystem::path data_dir;     // APP_DATA_DIR: ~/.kalvoro, or "." as the fallback
  std::filesystem::path log_file;     // LOG_FILE: "app.log"
  std::filesystem::path config_file;  // CONFIG_FILE: "window_config.json"
  std::filesystem::path db_file;      // DB_FILE: "tasks_db.json"
  std::filesystem::path endpoint_file;  // "endpoint.json", while the window is open
};

// The paths of the shell's files inside data_dir; nothing is opened or made.
AppPaths app_paths_in(const std::filesystem::path& data_dir);

// Makes ~/.kalvoro (not its parents) when missing, open to this user alone (mode 0700, an
// existing one tightened to it); when that fails, or another user owns it, writes "CRITICAL:
// Could not create app data directory in home, falling back to current dir: <why>" to standard
// error and uses ".".
AppPaths settle_app_paths();

}  // namespace kalvoro
