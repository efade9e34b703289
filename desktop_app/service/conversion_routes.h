#pragma once

#include "conversion/conversions.h"
#include "conversion/leftovers.h"
#include "conversion/tasks.h"
#include "conversion/tools.h"
#include "http/http_message.h"
#include "service/service_config.h"

namespace kalvoro {

// What the conversion routes use.
struct ConversionRouteContext {
  const ServiceConfig& config;
  const ToolPaths& tools;
  TaskTable& tasks_db;
  Leftovers& leftovers;
  ConversionQueue& conversions;
};

// POST "/convert": reads the request, makes the save folder (400 when this user cannot write
// there, before anything is copied), copies the source into the upload folder, probes it,
// inserts the "PENDING" record and queues the task; 202 {task_id, status_url}.
HttpReply start_conversion_task(const ConversionRouteContext& context, const HttpRequest& req);

// POST "/estimate": the same body and checks as /convert but the save folder's; encodes short
// samples of the stretch and answers 200 {estimated_bytes, width, height, frames}.
HttpReply estimate_conversion_size(const ConversionRouteContext& context, const HttpRequest& req);

}  // namespace kalvoro
