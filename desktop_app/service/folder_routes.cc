/*
 * Answers two HTTP requests about folders: one shows the folder holding a given entry in the
 * system's file browser, the other reports the working and output folders. Opening runs as a chain
 * of checks, each returning its own error reply, so the opener is reached only with an absolute,
 * normalized path to an existing directory. Both handlers turn paths into UTF-8 text through one
 * helper before they go into JSON or to the opener.
 */
#include "service/folder_routes.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "conversion/request_values.h"
#include "http/json_reply.h"
#include "platform/failure.h"
#include "platform/file_status.h"
#include "platform/folder_opener.h"
#include "platform/log.h"
#include "platform/path_rules.h"
#include "service/messages.h"

namespace kalvoro {
namespace {

using ordered_json = nlohmann::ordered_json;

std::string utf8_text(const std::filesystem::path& path) {
  // u8string() yields char8_t, which std::string does not accept directly, so the bytes are copied
  // unchanged.
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

}  // namespace

HttpReply open_folder_route(const FolderRouteContext& context, const HttpRequest& req) {
  // Tested before the body is read, so outside desktop mode even a malformed body gets 403.
  if (!context.config.is_desktop_app.load()) {
    return service_error_reply(403, ServiceError::DesktopOnly);
  }
  HttpReply refusal;
  std::optional<ordered_json> body = read_json_body(req, &refusal);
  if (!body) return refusal;
  // Only an object holding a text path describes a file; anything else is an invalid path.
  const ordered_json* path_value = nullptr;
  if (body->is_object()) {
    auto it = body->find("path");
    if (it != body->end()) path_value = &*it;
  }
  // The order matters: get<std::string>() throws on a non-string value, so is_string() must come
  // first.
  if (path_value == nullptr || is_false_like(*path_value) || !path_value->is_string() ||
      !entry_exists(path_value->get<std::string>())) {
    return service_error_reply(400, ServiceError::InvalidPath);
  }
  std::string folder = parent_path(path_value->get<std::string>());
  // A bare file name lies in the current directory; the opener gets that rather than "".
  if (folder.empty()) folder = ".";
  if (entry_kind(folder) != EntryKind::Directory) {
    return service_error_reply(404, ServiceError::FolderNotFound);
  }
  // Absolute, so that the opener can only take it for a folder, never for an address.
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(utf8_path(folder), error);
  if (error) return service_error_reply(404, ServiceError::FolderNotFound);
  std::filesystem::path normal = absolute.lexically_normal();
  // Drops a trailing separator: "." in /home/u becomes "/home/u/." and then "/home/u/", which ends
  // as "/home/u". The root "/" has no relative path and stays whole.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  folder = utf8_text(normal);
  // An empty optional means the opener reported no failure.
  if (std::optional<Failure> failure = open_folder_in_file_browser(folder)) {
    app_logger().error("Failed to open folder '" + log_value(folder) + "': " +
                           log_value(failure->description),
                       *failure);
    return service_error_reply(500, ServiceError::CannotOpenFolder);
  }
  return json_reply(200, ordered_json{{"status", "success"}});
}

HttpReply working_folder(const FolderRouteContext& context, const HttpRequest&) {
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) throw std::filesystem::filesystem_error("cannot tell the working folder", error);
  const std::filesystem::path outputs =
      std::filesystem::absolute(utf8_path(context.config.output_folder), error).lexically_normal();
  return json_reply(200,
                    ordered_json{{"cwd", utf8_text(cwd)}, {"output_folder", utf8_text(outputs)}});
}

}  // namespace kalvoro
