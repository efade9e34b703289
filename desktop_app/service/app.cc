#include "service/app.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>


#include "conversion/tools.h"
#include "http/file_reply.h"
#include "http/json_reply.h"
#include "http/url_text.h"
#include "platform/ascii.h"
#include "platform/core_count.h"
#include "platform/file_status.h"
#include "platform/private_files.h"
#include "platform/resource_dir.h"
#include "service/convert.h"
#include "service/preview.h"
#include "service/routes.h"

namespace kalvoro {
namespace {

[[noreturn]] void fail_for_work_folder(const std::string& folder, const std::string& why) {
  std::cerr << "CRITICAL: Could not create work folder '" << folder << "': " << why << std::endl;
  std::exit(2);
}

// The copies of the user's videos are for the user's eyes only; the GIFs are made as the user's
// other files are.
void make_work_folders(const App& app) {
  const PrivateFolder uploads = make_private_folder(utf8_path(app.config.upload_folder));
  if (!uploads.error.empty()) fail_for_work_folder(app.config.upload_folder, uploads.error);
  std::error_code ec;
  std::filesystem::create_directories(app.config.output_folder, ec);
  if (!ec && !std::filesystem::is_directory(app.config.output_folder, ec)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) fail_for_work_folder(app.config.output_folder, ec.message());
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

HttpReply page(const App& app, const char* template_name) {
  HttpReply reply;
  reply.body = read_template(app, template_name);
  reply.headers.set("Content-Type", "text/html; charset=utf-8");
  return reply;
}

HttpReply index(App& app, const HttpRequest&) { return page(app, "index.html"); }

HttpReply licenses(App& app, const HttpRequest&) { return page(app, "licenses.html"); }

HttpReply favicon(App&, const HttpRequest&) { return HttpReply::with_status(204); }

const char* static_content_type(std::string_view name) {
  constexpr std::pair<std::string_view, const char*> TYPES[] = {
      {".html", "text/html; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".gif", "image/gif"},
      {".ico", "image/x-icon"},               {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [extension, type] : TYPES) {
    if (ends_with_ignoring_case(name, extension)) return type;
  }
  return "application/octet-stream";
}

// A decoded path segment that can name an entry inside its folder: no separator, no NUL or
// other control character.
bool is_plain_segment(std::string_view segment) {
  if (segment.empty()) return false;
  for (char c : segment) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// GET "/static/<path...>": a file below static_folder, never outside it. "." and ".." segments
// are resolved as a client would before sending (never above the folder).
HttpReply static_file(App& app, const HttpRequest& req) {
  std::vector<std::string> names;
  std::string_view rest = req.path_params.at(0);
  for (;;) {
    const std::size_t slash = rest.find('/');
    std::string segment = percent_decode(rest.substr(0, slash));
    if (segment == "..") {
      if (names.empty()) return HttpReply::with_status(404);
      names.pop_back();
    } else if (segment != ".") {
      if (!is_plain_segment(segment)) return HttpReply::with_status(404);
      names.push_back(std::move(segment));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (names.empty()) return HttpReply::with_status(404);
  std::filesystem::path path = app.static_folder;
  for (const std::string& name : names) path /= utf8_path(name);
  try {
    return stored_file_reply(req, path, static_content_type(names.back()));
  } catch (const std::filesystem::filesystem_error&) {
    return HttpReply::with_status(404);
  }
}

using RouteFunction = HttpReply (*)(App&, const HttpRequest&);

struct Route {
  const char* method;
  const char* pattern;
  Execution execution;
  RouteFunction handler;
  ReplyForm form = ReplyForm::Json;
};

// The service's routes in the order they are matched.
constexpr Route ROUTES[] = {
    {"GET", "/", RUN_QUICK, index, ReplyForm::Page},
    {"GET", "/licenses", RUN_QUICK, licenses, ReplyForm::Page},
    {"GET", "/favicon.ico", RUN_INLINE, favicon},
    {"GET", "/load-video", RUN_QUICK, load_video},
    {"GET", "/preview-video", run_long(PREVIEWS_AT_ONCE), preview_video},
    {"POST", "/open-folder", run_long(FOLDER_OPENINGS_AT_ONCE), open_folder_route},
    {"POST", "/convert", run_long(CONVERSION_STARTS_AT_ONCE), start_conversion_task},
    {"POST", "/estimate", run_long(ESTIMATES_AT_ONCE), estimate_conversion_size},
    {"GET", "/status/<task_id>", RUN_INLINE, get_task_status},
    {"GET", "/download/<filename>", RUN_QUICK, download_gif},
    {"GET", "/result/<task_id>", RUN_QUICK, get_task_result},
    {"POST", "/cancel/<task_id>", run_long(CANCELS_AT_ONCE), cancel_task},
    {"GET", "/cwd", RUN_INLINE, working_folder},
    {"GET", "/tasks", RUN_QUICK, list_tasks},
    {"GET", "/static/<path...>", RUN_QUICK, static_file, ReplyForm::Page},
};

}  // namespace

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
  app->gifsicle_path = tools.gifsicle;

  app->config.upload_folder = UPLOAD_FOLDER;
  app->config.output_folder = OUTPUT_FOLDER;
  make_work_folders(*app);

  register_routes(*app);
  return app;
}

void keep_leftover_record(App& app, const std::filesystem::path& data_dir) {
  app.leftovers.keep_record_in(data_dir / LEFTOVER_RECORD_FOLDER);
  put_back_kept_files(app.config.output_folder);
}

void register_routes(App& app) {
  for (const Route& route : ROUTES) {
    RouteFunction handler = route.handler;
    app.router.add(route.method, route.pattern, route.execution,
                   [&app, handler](const HttpRequest& req) { return handler(app, req); },
                   route.form);
  }
}

void set_access_rules(App& app, AccessRules rules) {
  app.router.set_screen(
      [rules = std::move(rules)](const HttpRequest& head) { return screen_request(rules, head); });
}

HttpServerOptions service_server_options() {
  HttpServerOptions options;
  options.io_threads = std::clamp<std::size_t>(usable_core_count(), 2, 8);
  return options;
}

}  // namespace kalvoro
