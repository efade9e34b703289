#pragma once

#include <optional>
#include <string>
#include <variant>

#include "conversion/video_probe.h"
#include "http/http_message.h"

namespace kalvoro {

struct App;

// What the source's streams hold, probed where it lies beside the queue: its picture, nothing
// when nothing is known of it (what reads it goes on as it would without), or the 400 refusal
// "動画の映像が見つかりません" of a file without a moving picture.
std::variant<std::optional<SourceVideo>, HttpReply> probe_source(App& app, const std::string& path);

// POST "/convert": checks and converts the request, copies the source into the upload folder,
// probes it, inserts the "PENDING" record and starts the worker; 202 {task_id, status_url}.
HttpReply start_conversion_task(App& app, const HttpRequest& req);

// POST "/estimate": the same body and checks as /convert; encodes short samples of the stretch
// and answers 200 {estimated_bytes, width, height, frames}.
HttpReply estimate_conversion_size(App& app, const HttpRequest& req);

}  // namespace kalvoro
