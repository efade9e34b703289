/*
 * Fixes the paths of the data directory and the files in it. When the home directory is unknown or
 * its data directory cannot be had, the reason is printed and the current directory serves
 * instead.
 */
#include "shell/app_paths.h"

#include <iostream>
#include <stdexcept>
#include <system_error>

#include "platform/home_dir.h"

namespace kalvoro {

AppPaths app_paths_in(const std::filesystem::path& data_dir) {
  return AppPaths{data_dir, data_dir / "app.log", data_dir / "window_config.json",
                  data_dir / "tasks_db.json", data_dir / "endpoint.json"};
}

AppPaths settle_app_paths() {
  std::string why;
  if (auto home = home_directory()) {
    std::filesystem::path data_dir = *home / APP_DATA_DIR_NAME;
    std::error_code ec;
    // create_directory (not create_directories): a missing home must not be conjured up.
    std::filesystem::create_directory(data_dir, ec);
    // The second test catches an entry of that name that is no directory.
    if (!ec && std::filesystem::is_directory(data_dir, ec)) return app_paths_in(data_dir);
    // is_directory can answer false without setting an error; this gives the message a reason in
    // that case.
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    why = ec.message() + ": '" + data_dir.string() + "'";
  } else {
    why = "the home directory cannot be determined";
  }
  std::cerr << "CRITICAL: Could not create app data directory in home, falling back to current "
               "dir: "
            << why << std::endl;
  return app_paths_in(".");
}

}  // namespace kalvoro
