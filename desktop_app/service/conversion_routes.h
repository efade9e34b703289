#pragma once

#include "conversion/conversion_request.h"
#include "conversion/conversion_start.h"
#include "conversion/conversions.h"
#include "conversion/leftovers.h"
#include "conversion/tasks.h"
#include "conversion/tools.h"
#include "http/http_message.h"
#include "service/messages.h"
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

// The error that answers a refused request body (always 400).
ServiceError service_error_of(RequestRefusal refusal);

// The error that answers a conversion that was not started, and its status.
ServiceError service_error_of(StartRefusal refusal);
int status_of(StartRefusal refusal);

// POST "/convert": reads the request and starts the conversion (see start_conversion: 400 when
// the source holds no video or this user cannot write in the save folder, before anything is
// copied); 202 {task_id, status_url}.
HttpReply start_conversion_task(const ConversionRouteContext& context, const HttpRequest& req);

// POST "/estimate": the same body and checks as /convert but the save folder's (the source's
// streams probed where it lies); encodes short
// samples of the stretch and answers 200 {estimated_bytes, width, height, frames}.
HttpReply estimate_conversion_size(const ConversionRouteContext& context, const HttpRequest& req);

}  // namespace kalvoro
