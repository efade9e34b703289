#pragma once

#include <string>

#include "service/http_message.h"

namespace kalvoro {

struct App;

// A GIF file name cleaned of path separators and <>:"|?*, spaces and dots trimmed from both
// ends; "converted_<8 hex digits>" when nothing is left. Never empty.
std::string sanitize_filename(const std::string& filename);

// POST "/convert": checks and converts the request, copies the source into the upload folder,
// probes it, inserts the "PENDING" record and starts the worker; 202 {task_id, status_url}.
HttpReply start_conversion_task(App& app, const HttpRequest& req);

}  // namespace kalvoro
