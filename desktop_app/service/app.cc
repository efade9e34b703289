#include "service/app.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "platform/home_dir.h"
#include "platform/local_time.h"
#include "service/convert.h"
#include "service/file_reply.h"
#include "service/request_values.h"
#include "service/routes.h"

namespace kalvoro {
namespace {

#ifdef _WIN32
constexpr const char* LINE_END = "\r\n";
constexpr const char* FFMPEG_FILE = "ffmpeg.exe";
constexpr const char* FFPROBE_FILE = "ffprobe.exe";
constexpr char PATH_LIST_SEPARATOR = ';';
#else
constexpr const char* LINE_END = "\n";
constexpr const char* FFMPEG_FILE = "ffmpeg";
constexpr const char* FFPROBE_FILE = "ffprobe";
constexpr char PATH_LIST_SEPARATOR = ':';
#endif

constexpr std::size_t KEEP_ALIVE_MAX_COUNT = 100000;
// An idle keep-alive connection holds a pool thread; let go of it soon.
constexpr time_t KEEP_ALIVE_TIMEOUT_SECONDS = 2;
constexpr std::size_t REQUEST_THREADS = 96;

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

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

bool is_bare_name(const std::string& path) {
#ifdef _WIN32
  return path.find_first_of("/\\:") == std::string::npos;
#else
  return path.find('/') == std::string::npos;
#endif
}

std::vector<std::filesystem::path> search_dirs() {
  std::vector<std::filesystem::path> dirs;
#ifdef _WIN32
  dirs.emplace_back(".");
#endif
  const char* path_list = std::getenv("PATH");
  if (path_list == nullptr) return dirs;
  std::string_view rest(path_list);
  while (true) {
    auto end = rest.find(PATH_LIST_SEPARATOR);
    std::string_view dir = rest.substr(0, end);
    if (!dir.empty()) dirs.emplace_back(std::string(dir));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return dirs;
}

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
    return false;
  }
#ifdef _WIN32
  return true;
#else
  return access(path.c_str(), X_OK) == 0;
#endif
}

[[noreturn]] void fail_for_missing_tool(const ToolPaths& tools) {
  std::string message = "CRITICAL ERROR: FFmpeg or FFprobe not found. Path: FFMPEG='" +
                        tools.ffmpeg + "', FFPROBE='" + tools.ffprobe + "'";
  std::cerr << message << std::endl;
  // The record is a courtesy: whatever goes wrong writing it, the exit is the same.
  if (auto home = home_directory()) {
    std::error_code ec;
    std::filesystem::path data_dir = *home / APP_DATA_DIR_NAME;
    std::filesystem::create_directory(data_dir, ec);
    if (!ec) {
      std::ofstream record(data_dir / "critical_errors.log", std::ios::binary | std::ios::app);
      if (record) {
        record << "[" << iso_timestamp(std::chrono::system_clock::now()) << "] " << message
               << LINE_END;
      }
    }
  }
  std::exit(1);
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

const char* status_title(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return status < 500 ? "Client Error" : "Server Error";
  }
}

const char* status_explanation(int status) {
  switch (status) {
    case 400: return "The request could not be understood.";
    case 404: return "The requested URL was not found on this server.";
    case 405: return "The method is not allowed for the requested URL.";
    case 415: return "The request body is not in a supported format.";
    case 500: return "The server met an internal error and could not complete the request.";
    default: return "The request could not be completed.";
  }
}

std::string error_page(int status) {
  std::string title = std::to_string(status) + " " + status_title(status);
  return "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + title +
         "</title></head>\n<body>\n<h1>" + status_title(status) + "</h1>\n<p>" +
         status_explanation(status) + "</p>\n</body>\n</html>\n";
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

constexpr const char* METHODS[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

void add_handler(httplib::Server& server, std::string_view method, const std::string& pattern,
                 httplib::Server::Handler handler) {
  if (method == "GET") {
    server.Get(pattern, std::move(handler));  // also answers HEAD
  } else if (method == "POST") {
    server.Post(pattern, std::move(handler));
  } else if (method == "PUT") {
    server.Put(pattern, std::move(handler));
  } else if (method == "PATCH") {
    server.Patch(pattern, std::move(handler));
  } else if (method == "DELETE") {
    server.Delete(pattern, std::move(handler));
  } else if (method == "OPTIONS") {
    server.Options(pattern, std::move(handler));
  }
}

// The framework answers 404 for a known path asked with another method; every known path
// answers the methods it lacks with 405 instead.
void register_method_not_allowed(httplib::Server& server) {
  std::vector<std::string> patterns;
  for (const Route& route : ROUTES) {
    if (std::find(patterns.begin(), patterns.end(), route.pattern) == patterns.end()) {
      patterns.emplace_back(route.pattern);
    }
  }
  for (const std::string& pattern : patterns) {
    std::vector<std::string> allowed;
    for (const Route& route : ROUTES) {
      if (route.pattern == pattern) allowed.emplace_back(route.method);
    }
    std::string allow;
    for (const std::string& method : allowed) {
      allow += (allow.empty() ? "" : ", ") + method;
      if (method == "GET") allow += ", HEAD";
    }
    for (const char* method : METHODS) {
      if (std::find(allowed.begin(), allowed.end(), method) != allowed.end()) continue;
      add_handler(server, method, pattern,
                  [allow](const httplib::Request&, httplib::Response& res) {
                    res.status = 405;
                    res.set_header("Allow", allow);
                  });
    }
  }
}

// A request with neither Content-Length nor Transfer-Encoding has no body, but the framework
// would wait for one until its read timeout and then answer 400 instead of routing it.
void assume_empty_body_without_length(const httplib::Request& req) {
  if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) return;
  // The server owns the request; the pre-routing handler only gets a const view of it.
  const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

bool is_packaged_build() { return packaged_resource_dir().has_value(); }

std::filesystem::path get_resource_path(std::string_view relative_path) {
  std::filesystem::path result = resource_dir();
  result += std::filesystem::path::preferred_separator;
  result += std::filesystem::path(std::string(relative_path));
  return result;
}

ToolPaths settle_tool_paths() {
  if (is_packaged_build()) {
    return ToolPaths{get_resource_path(std::string("bin/") + FFMPEG_FILE).string(),
                     get_resource_path(std::string("bin/") + FFPROBE_FILE).string()};
  }
  return ToolPaths{env_or("FFMPEG_PATH", "ffmpeg"), env_or("FFPROBE_PATH", "ffprobe")};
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
    if (name.size() >= ext.size() &&
        equals_ignoring_case(std::string_view(name).substr(name.size() - ext.size()), ext)) {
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
  if (std::filesystem::exists(path, ec)) return true;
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

void configure_server(App& app) {
  httplib::Server& server = app.server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(KEEP_ALIVE_MAX_COUNT);
  server.set_keep_alive_timeout(KEEP_ALIVE_TIMEOUT_SECONDS);
  // Each keep-alive connection holds a pool thread while idle, so a small pool lets a few open
  // connections (a player, a polling page, a second window) starve every other request.
  server.new_task_queue = [] { return new httplib::ThreadPool(REQUEST_THREADS); };
  // httplib's default also sets SO_REUSEPORT, which lets a second server share a port in use
  // and split the requests with it; binding must fail instead.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  });

  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    assume_empty_body_without_length(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The framework would put the exception's text into a header; the client gets a plain 500.
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.headers.clear();
        res.body.clear();
        // Drop a half-set streamed reply too (these members are public in httplib 0.11).
        res.content_provider_ = nullptr;
        res.content_length_ = 0;
        res.is_chunked_content_provider_ = false;
      });

  // The framework's own replies get a small page; a route's own error body passes untouched.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.content_provider_) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        res.set_content(error_page(res.status), "text/html; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }));
  // An origin server with a clock dates every reply, the framework's own pages included.
  date_every_reply(server);
}

void register_routes(App& app) {
  for (const Route& route : ROUTES) {
    RouteHandler handler = route.handler;
    add_handler(app.server, route.method, route.pattern,
                [&app, handler](const httplib::Request& req, httplib::Response& res) {
                  handler(app, req, res);
                });
  }
  register_method_not_allowed(app.server);
  // "/static/" (with the slash) so that "/staticfoo" is not taken for a file "foo".
  app.server.set_mount_point("/static/", app.static_folder.string());
}

void restrict_to_local_host(App& app, int port) {
  std::string suffix = ":" + std::to_string(port);
  // Takes the place of configure_server's pre-routing handler, so it does that one's work too.
  app.server.set_pre_routing_handler([suffix](const httplib::Request& req, httplib::Response& res) {
    assume_empty_body_without_length(req);
    std::string host = req.get_header_value("Host");
    bool local = host.size() > suffix.size() && host.ends_with(suffix) &&
                 (equals_ignoring_case(host.substr(0, host.size() - suffix.size()), "127.0.0.1") ||
                  equals_ignoring_case(host.substr(0, host.size() - suffix.size()), "localhost"));
    if (local && req.get_header_value_count("Host") == 1) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    reply_error(res, 403, "Forbidden host");
    return httplib::Server::HandlerResponse::Handled;
  });
}

}  // namespace kalvoro
