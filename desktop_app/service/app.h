#pragma once

#include <filesystem>
#include <memory>

#include "conversion/conversions.h"
#include "conversion/leftovers.h"
#include "conversion/preview_standin.h"
#include "conversion/task_events.h"
#include "conversion/tasks.h"
#include "conversion/tools.h"
#include "http/http_server.h"
#include "http/router.h"
#include "service/access.h"
#include "service/service_config.h"

namespace kalvoro {

// The quick routes (pages, static files, previews, downloads, the task list) run on this many
// threads, which long work never takes.
constexpr std::size_t QUICK_REQUEST_THREADS = 4;
// How many requests of each kind of long work run at once; more of a kind wait their turn
// without holding a thread. An estimate runs its samples side by side.
constexpr std::size_t ESTIMATES_AT_ONCE = 2;
constexpr std::size_t CONVERSION_STARTS_AT_ONCE = 4;  // the source's copy and its probe
constexpr std::size_t CANCELS_AT_ONCE = 4;            // each waits for its task to wind down
constexpr std::size_t FOLDER_OPENINGS_AT_ONCE = 2;
// The stream probe, then the body of a stand-in still being made, which follows ffmpeg.
constexpr std::size_t PREVIEWS_AT_ONCE = 4;

// The web application `app`: its routes, configuration, tool paths and task table.
struct App {
  Router router{QUICK_REQUEST_THREADS};
  ServiceConfig config;
  std::filesystem::path template_folder;
  std::filesystem::path static_folder;
  // FFMPEG_PATH, FFPROBE_PATH and GIFSICLE_PATH; gifsicle may be missing: a "best" conversion
  // looks for it when it starts.
  ToolPaths tools;
  TaskTable tasks_db;
  TaskEvents task_events;
  // Recorded in the data directory once the program has one (see keep_leftover_record).
  Leftovers leftovers;
  // Declared last: destroyed first, its threads stopped and joined while the rest still exists.
  ConversionQueue conversions{tasks_db, task_events, leftovers,
                              ConversionQueue::default_max_running()};
  // After the queue, so destroyed before it: its makers run beside the queue's conversions.
  PreviewStandIns preview_standins{conversions, leftovers};
};

// The whole service set-up in web mode. A missing tool writes the CRITICAL ERROR line to standard
// error and ~/.kalvoro/critical_errors.log and exits with status 1. The upload folder is made
// open to this user alone (see make_private_folder); a work folder that cannot be made (or an
// upload folder of another user's) writes its reason to standard error and exits with status 2.
std::unique_ptr<App> setup_service();

// At start, before serving: removes what conversions of processes that died left behind (see
// Leftovers, put_back_kept_files), then records this process's own in data_dir.
void keep_leftover_record(App& app, const std::filesystem::path& data_dir);

// Registers the service's routes in their fixed order, and /static/ for static_folder; each
// handler gets what it uses of app (the folders as they are now, the rest as it will be).
void register_routes(App& app);

// Screens every request by rules (see screen_request) before its body is read.
void set_access_rules(App& app, AccessRules rules);

// The HTTP server options of the service.
HttpServerOptions service_server_options();

}  // namespace kalvoro
