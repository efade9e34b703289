/*
 * Reads a saved JSON object file and moves an unusable one aside, so that a later save does not
 * overwrite it. The caller gets the read result either way and must check its status.
 */
#include "shell/saved_file.h"

#include <system_error>

#include "platform/atomic_file.h"
#include "platform/log.h"

namespace kalvoro {

JsonFileRead read_saved_file(const std::filesystem::path& path) {
  remove_stale_temporary_files(path);
  JsonFileRead read = read_json_object_file(path);
  if (read.status != JsonFileRead::Status::Unusable) return read;
  std::filesystem::path aside = path;
  // += extends the file name, giving "tasks_db.json.corrupt"; /= would name a child of the file.
  aside += ".corrupt";
  std::error_code error;
  // rename replaces an earlier ".corrupt" file, so just the latest is kept.
  std::filesystem::rename(path, aside, error);
  if (error) {
    root_logger().warning("Could not read " + path.string() + " (" + read.problem +
                          ") nor move it aside: " + error.message());
  } else {
    root_logger().warning("Could not read " + path.string() + " (" + read.problem +
                          "); it is kept as " + aside.string() + ".");
  }
  return read;
}

}  // namespace kalvoro
