#pragma once

// httplib first: X11 headers elsewhere define Success, which breaks httplib's enums.
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/tasks.h"

namespace kalvoro {

constexpr const char* UPLOAD_FOLDER = "uploads";
constexpr const char* OUTPUT_FOLDER = "outputs";

// The service configuration.
struct ServiceConfig {
  std::atomic<bool> is_desktop_app{false};  // IS_DESKTOP_APP: set once before serving
  std::string upload_folder = UPLOAD_FOLDER;  // UPLOAD_FOLDER, relative to the current directory
  std::string output_folder = OUTPUT_FOLDER;  // OUTPUT_FOLDER, relative to the current directory
};

// The web application `app`: its server, configuration, tool paths and task table.
struct App {
  httplib::Server server;
  ServiceConfig config;
  std::filesystem::path template_folder;
  std::filesystem::path static_folder;
  std::string ffmpeg_path;   // FFMPEG_PATH
  std::string ffprobe_path;  // FFPROBE_PATH
  TaskTable tasks_db;
};

// True when the program runs from an installed package layout (see README).
bool is_packaged_build();

// The resource directory joined with relative_path by the platform's separator, unchanged
// otherwise; existence is not tested.
std::filesystem::path get_resource_path(std::string_view relative_path);

// Tool paths as set-up settles them: "bin/ffmpeg" etc. of the resources in a packaged build,
// else the FFMPEG_PATH / FFPROBE_PATH variables when set (even when empty), else bare names.
struct ToolPaths {
  std::string ffmpeg;
  std::string ffprobe;
};
ToolPaths settle_tool_paths();

// Present: any file-system entry at path, else a bare name found on PATH as an executable
// non-directory entry (on Windows also the current directory and PATHEXT extensions).
bool tool_is_present(const std::string& path);

// The file names a Windows search tries for name in each directory: name alone when it already
// ends in one of the PATHEXT extensions (any case), else name with each extension in turn.
std::vector<std::string> windows_name_candidates(const std::string& name,
                                                 const std::string& pathext);

// The whole service set-up in web mode. A missing tool writes the CRITICAL ERROR line to standard
// error and ~/.kalvoro/critical_errors.log and exits with status 1; a work folder that cannot
// be made writes its reason to standard error and exits with status 2.
std::unique_ptr<App> setup_service();

// Server options of the service: framework logging off, TCP_NODELAY, long keep-alive, a request
// without a body length taken as bodiless, generic error pages for the framework's own replies,
// exceptions turned into a plain 500.
void configure_server(App& app);

// Registers the service's routes in their fixed order, and /static/ for static_folder.
void register_routes(App& app);

// Desktop endpoint: refuses (403 {"error": "Forbidden host"}) any request whose Host header is
// not 127.0.0.1:<port> or localhost:<port>.
void restrict_to_local_host(App& app, int port);

}  // namespace kalvoro
