/*
 * Settles the paths of ffmpeg, ffprobe and gifsicle, tells whether a tool can be found, and ends
 * the process when a needed one is missing. A settled path may be a bundled resource, an
 * environment value or a bare name, and only a bare name is searched for in the PATH folders. The
 * presence test looks at the file system alone and runs nothing.
 */
#include "conversion/tools.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/ascii.h"
#include "platform/home_dir.h"
#include "platform/local_time.h"
#include "platform/private_files.h"
#include "platform/resource_dir.h"

namespace kalvoro {
namespace {

#ifdef _WIN32
constexpr const char* LINE_END = "\r\n";
constexpr const char* FFMPEG_FILE = "ffmpeg.exe";
constexpr const char* FFPROBE_FILE = "ffprobe.exe";
constexpr const char* GIFSICLE_FILE = "gifsicle.exe";
constexpr char PATH_LIST_SEPARATOR = ';';
#else
constexpr const char* LINE_END = "\n";
constexpr const char* FFMPEG_FILE = "ffmpeg";
constexpr const char* FFPROBE_FILE = "ffprobe";
constexpr const char* GIFSICLE_FILE = "gifsicle";
constexpr char PATH_LIST_SEPARATOR = ':';
#endif

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty yields "", not the fallback, and tool_is_present then reports
  // that path as absent.
  return value != nullptr ? std::string(value) : std::string(fallback);
}

bool is_bare_name(const std::string& path) {
#ifdef _WIN32
  // The colon counts as well, because "C:ffmpeg.exe" names a drive and so is not bare.
  return path.find_first_of("/\\:") == std::string::npos;
#else
  return path.find('/') == std::string::npos;
#endif
}

std::vector<std::filesystem::path> search_dirs() {
  std::vector<std::filesystem::path> dirs;
#ifdef _WIN32
  // First in the list, so the current directory is tried before any PATH folder.
  dirs.emplace_back(".");
#endif
  const char* path_list = std::getenv("PATH");
  if (path_list == nullptr) return dirs;
  std::string_view rest(path_list);
  while (true) {
    auto end = rest.find(PATH_LIST_SEPARATOR);
    std::string_view dir = rest.substr(0, end);
    // Empty parts are dropped: "/usr/bin::/bin" gives two folders. The last part has no separator
    // after it, so end is npos, substr takes all that remains and the loop stops.
    if (!dir.empty()) dirs.emplace_back(std::string(dir));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return dirs;
}

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Follows symbolic links, so a link is judged by its target. The error_code form reports an
  // unreadable path as an error instead of throwing.
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
    return false;
  }
#ifdef _WIN32
  return true;
#else
  // Asks whether this process may execute the file, not merely whether some execute bit is set.
  return access(path.c_str(), X_OK) == 0;
#endif
}

}  // namespace

ToolPaths settle_tool_paths() {
  if (is_packaged_build()) {
    return ToolPaths{get_resource_path(std::string("bin/") + FFMPEG_FILE).string(),
                     get_resource_path(std::string("bin/") + FFPROBE_FILE).string(),
                     get_resource_path(std::string("bin/") + GIFSICLE_FILE).string()};
  }
  return ToolPaths{env_or("FFMPEG_PATH", "ffmpeg"), env_or("FFPROBE_PATH", "ffprobe"),
                   env_or("GIFSICLE_PATH", "gifsicle")};
}

std::vector<std::string> windows_name_candidates(const std::string& name,
                                                 const std::string& pathext) {
  std::vector<std::string> extensions;
  std::string_view rest(pathext);
  while (true) {
    auto end = rest.find(';');
    std::string_view ext = rest.substr(0, end);
    if (!ext.empty()) extensions.emplace_back(ext);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  for (const std::string& ext : extensions) {
    // With ".COM;.EXE", "ffmpeg.exe" is tried as it stands, while "ffmpeg" becomes "ffmpeg.COM"
    // and then "ffmpeg.EXE". An empty pathext gives no candidates at all.
    if (ends_with_ignoring_case(name, ext)) {
      return {name};
    }
  }
  std::vector<std::string> candidates;
  for (const std::string& ext : extensions) candidates.push_back(name + ext);
  return candidates;
}

bool tool_is_present(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // A relative path is resolved against the current directory here, before any PATH search, and a
  // directory or a file without execute permission also counts.
  if (std::filesystem::exists(path, ec)) return true;
  // A path with a folder part names one place only, so PATH is not consulted for it.
  if (!is_bare_name(path)) return false;
#ifdef _WIN32
  const char* pathext = std::getenv("PATHEXT");
  std::vector<std::string> names =
      windows_name_candidates(path, pathext != nullptr ? pathext : ".COM;.EXE;.BAT;.CMD");
#else
  std::vector<std::string> names{path};
#endif
  for (const auto& dir : search_dirs()) {
    for (const auto& name : names) {
      if (is_executable_file(dir / name)) return true;
    }
  }
  return false;
}

[[noreturn]] void fail_for_missing_tool(const ToolPaths& tools) {
  std::string message = "CRITICAL ERROR: FFmpeg or FFprobe not found. Path: FFMPEG='" +
                        tools.ffmpeg + "', FFPROBE='" + tools.ffprobe + "'";
  // Printed before the log is attempted, so the message appears even without a home directory or a
  // writable folder.
  std::cerr << message << std::endl;
  // The record is a courtesy: whatever goes wrong writing it, the exit is the same.
  if (auto home = home_directory()) {
    std::filesystem::path data_dir = *home / APP_DATA_DIR_NAME;
    if (make_private_folder(data_dir).error.empty()) {
      if (std::FILE* record = open_private_file_for_append(data_dir / "critical_errors.log")) {
        const std::string line =
            "[" + iso_timestamp(std::chrono::system_clock::now()) + "] " + message + LINE_END;
        std::fwrite(line.data(), 1, line.size(), record);
        std::fclose(record);
      }
    }
  }
  std::exit(1);
}

}  // namespace kalvoro
