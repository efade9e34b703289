/*
 * Reads JSON request bodies and builds JSON replies. read_json_body checks the content type before
 * it parses, and a failure at either step leaves a reply with only a status in *refusal. Error
 * replies go through the same serialising step as the others.
 */
#include "http/json_reply.h"

#include <string_view>

#include "platform/ascii.h"
#include "platform/json_forms.h"

namespace kalvoro {
namespace {

// "application/json" and the structured "+json" types, parameters ignored.
bool is_json_media_type(std::string_view content_type) {
  // "Application/JSON; charset=utf-8" becomes "application/json". A missing header reads as "" and
  // is refused.
  const std::string media =
      to_lower_ascii(trim_spaces_and_tabs(content_type.substr(0, content_type.find(';'))));
  if (media == "application/json") return true;
  constexpr std::string_view PREFIX = "application/";
  constexpr std::string_view SUFFIX = "+json";
  // The strict comparison asks for a name between the two: "application/problem+json" passes,
  // "application/+json" does not.
  return media.size() > PREFIX.size() + SUFFIX.size() && media.starts_with(PREFIX) &&
         media.ends_with(SUFFIX);
}

}  // namespace

std::optional<nlohmann::ordered_json> read_json_body(const HttpRequest& req, HttpReply* refusal) {
  if (!is_json_media_type(req.headers.value("Content-Type"))) {
    *refusal = HttpReply::with_status(415);
    return std::nullopt;
  }
  std::optional<nlohmann::ordered_json> body = parse_json_text(req.body, JSON_MAX_DEPTH);
  if (!body) {
    *refusal = HttpReply::with_status(400);
    return std::nullopt;
  }
  return body;
}

HttpReply json_reply(int status, const nlohmann::ordered_json& body) {
  HttpReply reply = HttpReply::with_status(status);
  // Writes compact text; invalid UTF-8 in a string is replaced by U+FFFD, where the default
  // handler would throw.
  reply.body =
      body.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);
  reply.headers.set("Content-Type", "application/json");
  return reply;
}

HttpReply error_reply(int status, const std::string& message) {
  return json_reply(status, nlohmann::ordered_json{{"error", message}});
}

}  // namespace kalvoro
