/*
 * Reads a saved JSON file while keeping what cannot be used. Leftover temporary files go first,
 * then the file is parsed, and an unusable one is renamed so that a later save at the same path
 * cannot overwrite it. The outcome of the rename changes only the log message: callers get the
 * read result either way and must check its status.
 */
#include "shell/saved_file.h"

#include <string>
#include <system_error>
#include <variant>

#include "platform/atomic_file.h"
#include "platform/log.h"

namespace kalvoro {
namespace {

// Past this many kept copies of one file, a new one is not made.
constexpr int MOST_KEPT_ASIDE = 1000;

// "<name>.corrupt", then "<name>.corrupt.2" and on.
std::filesystem::path aside_name(const std::filesystem::path& path, int n) {
  std::filesystem::path aside = path;
  // Appends to the file name itself, where "/=" would add a path component: "a.json" gives
  // "a.json.corrupt", and n = 2 gives "a.json.corrupt.2".
  aside += ".corrupt";
  if (n > 1) aside += "." + std::to_string(n);
  return aside;
}

void warn_of_dropped_members(const std::filesystem::path& path, const JsonFileRead& read) {
  std::string keys;
  for (const std::string& key : read.dropped) {
    if (!keys.empty()) keys += ", ";
    keys += "\"" + log_value(key) + "\"";
  }
  root_logger().warning("Left out of " + log_value(path.string()) + " what nests deeper than " +
                        std::to_string(JSON_MAX_DEPTH) + " levels: " + keys +
                        "; the rest is read.");
}

// Moves the file to the first free aside name; the name it took, or why it could not.
std::variant<std::filesystem::path, std::error_code> keep_aside(const std::filesystem::path& path) {
  for (int n = 1; n <= MOST_KEPT_ASIDE; ++n) {
    const std::filesystem::path aside = aside_name(path, n);
    // The rename itself reports a taken name, which leaves no gap between testing for a free name
    // and using it.
    const std::error_code error = rename_without_replacing(path, aside);
    if (!error) return aside;
    // Only a taken name is worth another number; any other error ends the search at once.
    if (error != std::errc::file_exists) return error;
  }
  return std::make_error_code(std::errc::file_exists);
}

}  // namespace

JsonFileRead read_saved_file(const std::filesystem::path& path) {
  remove_stale_temporary_files(path);
  JsonFileRead read = read_json_object_file(path);
  if (!read.dropped.empty()) warn_of_dropped_members(path, read);
  if (read.status != JsonFileRead::Status::Unusable) return read;
  const std::string unread = "Could not read " + log_value(path.string()) + " (" + read.problem + ")";
  const auto kept = keep_aside(path);
  if (const auto* error = std::get_if<std::error_code>(&kept)) {
    root_logger().warning(unread + " nor move it aside: " + error->message());
  } else {
    root_logger().warning(unread + "; it is kept as " +
                          log_value(std::get<std::filesystem::path>(kept).string()) + ".");
  }
  return read;
}

}  // namespace kalvoro
