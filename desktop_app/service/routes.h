#pragma once

#include <string>

#include "http/http_message.h"

namespace kalvoro {

struct App;

// URL of the status route for a task id.
std::string status_url_for(const std::string& task_id);
// URL of the download route for a file name (one percent-encoded path segment).
std::string download_url_for(const std::string& file_name);

// GET "/status/<task_id>[?wait=<ms>]": the record's copy, for an unfinished task with
// `progress` and `eta_seconds`, then is_desktop_app (and download_url in web mode). With wait
// (at most 30000 ms) an unfinished task's reply comes at its next change, or after the wait.
HttpReply get_task_status(App& app, const HttpRequest& req);
// POST "/cancel/<task_id>": stops an unfinished task; its status reply once the task has wound
// down (no thread waits meanwhile), 404 {"state": "NOT_FOUND"} for an unknown task, 409 for a
// finished one.
HttpReply cancel_task(App& app, const HttpRequest& req);
// GET "/tasks[?limit=N]": the newest tasks first (50, at most 500), each with whether its GIF
// is still on disk.
HttpReply list_tasks(App& app, const HttpRequest& req);
// GET "/cwd": {"cwd": the working folder, "output_folder": the outputs folder}, both absolute.
HttpReply working_folder(App& app, const HttpRequest& req);
// GET "/download/<filename>": a GIF of the output folder, streamed; removed afterwards in web mode.
HttpReply download_gif(App& app, const HttpRequest& req);
// GET "/load-video?path=": the MP4 for the preview player, with ranges and validators.
HttpReply load_video(App& app, const HttpRequest& req);
// POST "/open-folder": opens the parent of the body's `path` (desktop mode only).
HttpReply open_folder_route(App& app, const HttpRequest& req);
// GET "/result/<task_id>": the GIF of a "SUCCESS" task, for the page to show; never removed.
HttpReply get_task_result(App& app, const HttpRequest& req);

}  // namespace kalvoro
