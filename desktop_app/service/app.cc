#include "service/app.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "service/convert.h"
#include "service/http_server.h"
#include "service/routes.h"
#include "service/tools.h"

namespace kalvoro {
namespace {

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
#if defined(_WIN32)
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::filesystem::path(buffer).parent_path();
#elif defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  auto exe = std::filesystem::canonical(buffer.c_str(), ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
#else
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
#endif
}

// An installed package: <exe dir>/../share/kalvoro (Unix layout) or <exe dir> itself (a bundle
// folder, as on Windows), whichever holds "templates".
std::optional<std::filesystem::path> packaged_resource_dir() {
  auto exe_dir = executable_dir();
  if (!exe_dir) return std::nullopt;
  std::error_code ec;
  for (auto candidate : {*exe_dir / ".." / "share" / "kalvoro", *exe_dir}) {
    if (std::filesystem::is_directory(candidate / "templates", ec)) {
      return candidate.lexically_normal();
    }
  }
  return std::nullopt;
}

std::filesystem::path resource_dir() {
  if (auto packaged = packaged_resource_dir()) return *packaged;
  std::error_code ec;
#ifdef KALVORO_SOURCE_RESOURCE_DIR
  std::filesystem::path source_dir = KALVORO_SOURCE_RESOURCE_DIR;
  if (source_dir.is_absolute() && std::filesystem::is_directory(source_dir, ec)) return source_dir;
#endif
  return std::filesystem::absolute("desktop_app", ec);
}

void make_work_folders(const App& app) {
  for (const std::string& folder : {app.config.upload_folder, app.config.output_folder}) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec && !std::filesystem::is_directory(folder, ec)) {
      ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
      std::cerr << "CRITICAL: Could not create work folder '" << folder << "': " << ec.message()
                << std::endl;
      std::exit(2);
    }
  }
}

std::string read_template(const App& app, const char* name) {
  std::filesystem::path path = app.template_folder / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("template not found: " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("template cannot be read: " + path.string());
  return text.str();
}

using RouteHandler = void (*)(App&, const httplib::Request&, httplib::Response&);

void index(App& app, const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_content(read_template(app, "index.html"), "text/html; charset=utf-8");
}

void licenses(App& app, const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_content(read_template(app, "licenses.html"), "text/html; charset=utf-8");
}

void favicon(App&, const httplib::Request&, httplib::Response& res) { res.status = 204; }

struct Route {
  const char* method;
  const char* pattern;
  RouteHandler handler;
};

// The service's routes in the order they are matched.
constexpr Route ROUTES[] = {
    {"GET", "/", index},
    {"GET", "/licenses", licenses},
    {"GET", "/favicon.ico", favicon},
    {"GET", "/load-video", load_video},
    {"POST", "/open-folder", open_folder_route},
    {"POST", "/convert", start_conversion_task},
    {"GET", "/status/([^/]+)", get_task_status},
    {"GET", "/download/([^/]+)", download_gif},
    {"GET", "/result/([^/]+)", get_task_result},
};

}  // namespace

bool is_packaged_build() { return packaged_resource_dir().has_value(); }

std::filesystem::path get_resource_path(std::string_view relative_path) {
  std::filesystem::path result = resource_dir();
  result += std::filesystem::path::preferred_separator;
  result += std::filesystem::path(std::string(relative_path));
  return result;
}

std::unique_ptr<App> setup_service() {
  auto app = std::make_unique<App>();
  app->template_folder = get_resource_path("templates");
  app->static_folder = get_resource_path("static");
  app->config.is_desktop_app = false;

  ToolPaths tools = settle_tool_paths();
  if (!tool_is_present(tools.ffmpeg) || !tool_is_present(tools.ffprobe)) {
    fail_for_missing_tool(tools);
  }
  app->ffmpeg_path = tools.ffmpeg;
  app->ffprobe_path = tools.ffprobe;

  app->config.upload_folder = UPLOAD_FOLDER;
  app->config.output_folder = OUTPUT_FOLDER;
  make_work_folders(*app);

  configure_server(*app);
  register_routes(*app);
  return app;
}

void register_routes(App& app) {
  std::vector<KnownRoute> known;
  for (const Route& route : ROUTES) {
    RouteHandler handler = route.handler;
    add_handler(app.server, route.method, route.pattern,
                [&app, handler](const httplib::Request& req, httplib::Response& res) {
                  handler(app, req, res);
                });
    known.push_back({route.method, route.pattern});
  }
  register_method_not_allowed(app.server, known);
  // "/static/" (with the slash) so that "/staticfoo" is not taken for a file "foo".
  app.server.set_mount_point("/static/", app.static_folder.string());
}

}  // namespace kalvoro
