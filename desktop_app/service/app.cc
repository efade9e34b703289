#include "service/app.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>

#include "platform/core_count.h"
#include "platform/file_status.h"
#include "platform/private_files.h"
#include "platform/resource_dir.h"
#include "service/conversion_routes.h"
#include "service/file_routes.h"
#include "service/folder_routes.h"
#include "service/page_routes.h"
#include "service/page_tables.h"
#include "service/preview.h"
#include "service/task_routes.h"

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

// A handler that gets context with each request.
template <typename Context>
RouteHandler with(HttpReply (*handler)(const Context&, const HttpRequest&), Context context) {
  return [handler, context = std::move(context)](const HttpRequest& req) {
    return handler(context, req);
  };
}

}  // namespace

std::unique_ptr<App> setup_service() {
  auto app = std::make_unique<App>();
  app->template_folder = get_resource_path("templates");
  app->static_folder = get_resource_path("static");
  app->config.is_desktop_app = false;

  app->tools = settle_tool_paths();
  if (!tool_is_present(app->tools.ffmpeg) || !tool_is_present(app->tools.ffprobe)) {
    fail_for_missing_tool(app->tools);
  }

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
  const PageRouteContext pages{app.template_folder, app.static_folder, page_tables()};
  const TaskRouteContext tasks{app.tasks_db, app.task_events, app.conversions, app.config};
  const FileRouteContext files{app.config, app.tasks_db};
  const FolderRouteContext folders{app.config};
  const ConversionRouteContext conversions{app.config, app.tools, app.tasks_db, app.leftovers,
                                           app.conversions};
  const PreviewRouteContext previews{app.tools, app.conversions, app.preview_standins};
  struct Route {
    const char* method;
    const char* pattern;
    Execution execution;
    RouteHandler handler;
    ReplyForm form = ReplyForm::Json;
  };
  // In the order they are matched.
  const Route routes[] = {
      {"GET", "/", RUN_QUICK, with(index, pages), ReplyForm::Page},
      {"GET", "/licenses", RUN_QUICK, with(licenses, pages), ReplyForm::Page},
      {"GET", "/favicon.ico", RUN_INLINE, favicon},
      {"GET", "/load-video", RUN_QUICK, load_video},
      {"GET", "/preview-video", run_long(PREVIEWS_AT_ONCE), with(preview_video, previews)},
      {"POST", "/open-folder", run_long(FOLDER_OPENINGS_AT_ONCE), with(open_folder_route, folders)},
      {"POST", "/convert", run_long(CONVERSION_STARTS_AT_ONCE),
       with(start_conversion_task, conversions)},
      {"POST", "/estimate", run_long(ESTIMATES_AT_ONCE),
       with(estimate_conversion_size, conversions)},
      {"GET", "/status/<task_id>", RUN_INLINE, with(get_task_status, tasks)},
      {"GET", "/download/<filename>", RUN_QUICK, with(download_gif, files)},
      {"GET", "/result/<task_id>", RUN_QUICK, with(get_task_result, files)},
      {"POST", "/cancel/<task_id>", run_long(CANCELS_AT_ONCE), with(cancel_task, tasks)},
      {"GET", "/cwd", RUN_INLINE, with(working_folder, folders)},
      {"GET", "/tasks", RUN_QUICK, with(list_tasks, tasks)},
      {"GET", "/static/<path...>", RUN_QUICK, with(static_file, pages), ReplyForm::Page},
  };
  for (const Route& route : routes) {
    app.router.add(route.method, route.pattern, route.execution, route.handler, route.form);
  }
}

void set_access_rules(App& app, AccessRules rules) {
  // The rules move into the screen, so changing the caller's AccessRules afterwards has no effect
  // on it.
  app.router.set_screen(
      [rules = std::move(rules)](const HttpRequest& head) { return screen_request(rules, head); });
}

HttpServerOptions service_server_options() {
  HttpServerOptions options;
  options.io_threads = std::clamp<std::size_t>(usable_core_count(), 2, 8);
  return options;
}

}  // namespace kalvoro
