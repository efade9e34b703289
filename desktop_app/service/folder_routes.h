#pragma once

#include "http/http_message.h"
#include "service/service_config.h"

namespace kalvoro {

// What the folder routes use.
struct FolderRouteContext {
  const ServiceConfig& config;
};

// POST "/open-folder": opens the parent of the body's `path` (desktop mode only).
HttpReply open_folder_route(const FolderRouteContext& context, const HttpRequest& req);
// GET "/cwd": {"cwd": the working folder, "output_folder": the outputs folder}, both absolute.
HttpReply working_folder(const FolderRouteContext& context, const HttpRequest& req);

}  // namespace kalvoro
