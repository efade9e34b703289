#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "http/http_message.h"

namespace kalvoro {

// What the page routes use.
struct PageRouteContext {
  std::filesystem::path template_folder;
  std::filesystem::path static_folder;
  nlohmann::ordered_json tables;  // page_tables(), rendered into the converter page
};

// GET "/": the template "index.html", read at each request, with the page tables in it.
HttpReply index(const PageRouteContext& context, const HttpRequest& req);
// GET "/licenses": the template "licenses.html", read at each request.
HttpReply licenses(const PageRouteContext& context, const HttpRequest& req);
// GET "/favicon.ico": 204, no body.
HttpReply favicon(const HttpRequest& req);
// GET "/static/<path...>": a file below static_folder, never outside it.
HttpReply static_file(const PageRouteContext& context, const HttpRequest& req);

}  // namespace kalvoro
