#pragma once

#include <string>

#include "conversion/tasks.h"
#include "http/http_message.h"
#include "service/service_config.h"

namespace kalvoro {

// What the file routes use.
struct FileRouteContext {
  const ServiceConfig& config;
  const TaskTable& tasks_db;
};

// URL of the download route for a file name (one percent-encoded path segment).
std::string download_url_for(const std::string& file_name);

// GET "/download/<filename>": a GIF of the output folder, streamed; removed afterwards in web mode.
HttpReply download_gif(const FileRouteContext& context, const HttpRequest& req);
// GET "/load-video?path=": the MP4 for the preview player, with ranges and validators.
HttpReply load_video(const HttpRequest& req);
// GET "/result/<task_id>": the GIF of a "SUCCESS" task, for the page to show; never removed.
HttpReply get_task_result(const FileRouteContext& context, const HttpRequest& req);

}  // namespace kalvoro
