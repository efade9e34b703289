/*
 * Decides at start-up where the shell's files live: in a private folder under the home directory
 * or, when there is no home or the folder cannot be made, in the current directory, with the
 * reason written to standard error.
 */
#include "shell/app_paths.h"

#include <iostream>
#include <stdexcept>

#include "platform/home_dir.h"
#include "platform/private_files.h"

namespace kalvoro {

AppPaths app_paths_in(const std::filesystem::path& data_dir) {
  return AppPaths{data_dir, data_dir / "app.log", data_dir / "window_config.json",
                  data_dir / "tasks_db.json", data_dir / "endpoint.json"};
}

AppPaths settle_app_paths() {
  std::string why;
  if (auto home = home_directory()) {
    std::filesystem::path data_dir = *home / APP_DATA_DIR_NAME;
    // The folder alone, not its parents: a missing home must not be conjured up.
    const PrivateFolder made = make_private_folder(data_dir);
    // An empty error text is the sign of success.
    if (made.error.empty()) return app_paths_in(data_dir);
    why = made.error + ": '" + data_dir.string() + "'";
  } else {
    why = "the home directory cannot be determined";
  }
  std::cerr << "CRITICAL: Could not create app data directory in home, falling back to current "
               "dir: "
            << why << std::endl;
  // These paths stay relative, so they follow the working directory at the time each is used.
  return app_paths_in(".");
}

}  // namespace kalvoro
