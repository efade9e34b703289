#pragma once

#include <chrono>
#include <string>

#include "conversion/conversions.h"
#include "conversion/task_events.h"
#include "conversion/tasks.h"
#include "http/http_message.h"
#include "service/service_config.h"

namespace kalvoro {

// The longest a status request waits for a change; the page learns it and asks for it.
constexpr std::chrono::milliseconds LONGEST_STATUS_WAIT{30000};

// What the status and task routes use.
struct TaskRouteContext {
  const TaskTable& tasks_db;
  TaskEvents& task_events;
  ConversionQueue& conversions;
  const ServiceConfig& config;
};

// URL of the status route for a task id.
std::string status_url_for(const std::string& task_id);

// GET "/status/<task_id>[?wait=<ms>]": the record's copy, for an unfinished task with
// `progress` and `eta_seconds`, then is_desktop_app (and download_url in web mode). With wait
// (at most LONGEST_STATUS_WAIT) an unfinished task's reply comes at its next change, or after
// the wait.
HttpReply get_task_status(const TaskRouteContext& context, const HttpRequest& req);
// POST "/cancel/<task_id>": stops an unfinished task; its status reply once the task has wound
// down (no thread waits meanwhile), 404 {"state": "NOT_FOUND"} for an unknown task, 409 for a
// finished one.
HttpReply cancel_task(const TaskRouteContext& context, const HttpRequest& req);
// GET "/tasks[?limit=N]": the newest tasks first (50, at most 500), each with whether its GIF
// is still on disk.
HttpReply list_tasks(const TaskRouteContext& context, const HttpRequest& req);

}  // namespace kalvoro
