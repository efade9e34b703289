#pragma once

#include <string>

#include "http/http_message.h"

namespace kalvoro {

struct App;

// POST "/convert": checks and converts the request, copies the source into the upload folder,
// probes it, inserts the "PENDING" record and starts the worker; 202 {task_id, status_url}.
HttpReply start_conversion_task(App& app, const HttpRequest& req);

// POST "/estimate": the same body and checks as /convert; encodes short samples of the stretch
// and answers 200 {estimated_bytes, width, height, frames}.
HttpReply estimate_conversion_size(App& app, const HttpRequest& req);

}  // namespace kalvoro
