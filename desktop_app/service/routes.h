#pragma once

#include <httplib.h>

#include <string>

namespace kalvoro {

struct App;

// URL of the status route for a task id.
std::string status_url_for(const std::string& task_id);
// URL of the download route for a file name (one percent-encoded path segment).
std::string download_url_for(const std::string& file_name);

// GET "/status/<task_id>": the record's copy with is_desktop_app (and download_url in web mode).
void get_task_status(App& app, const httplib::Request& req, httplib::Response& res);
// GET "/download/<filename>": a GIF of the output folder, streamed; removed afterwards in web mode.
void download_gif(App& app, const httplib::Request& req, httplib::Response& res);
// GET "/load-video?path=": the MP4 for the preview player, with ranges and validators.
void load_video(App& app, const httplib::Request& req, httplib::Response& res);
// POST "/open-folder": opens the parent of the body's `path` (desktop mode only).
void open_folder_route(App& app, const httplib::Request& req, httplib::Response& res);
// GET "/result/<task_id>": the GIF of a "SUCCESS" task, for the page to show; never removed.
void get_task_result(App& app, const httplib::Request& req, httplib::Response& res);

}  // namespace kalvoro
