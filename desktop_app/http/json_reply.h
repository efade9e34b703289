#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "http/http_message.h"

namespace kalvoro {

// The request body as JSON: a body without a JSON content type is refused with 415, one that
// does not parse (or nests deeper than JSON_MAX_DEPTH) with 400, both as plain error pages, not
// JSON errors; *refusal then holds the reply.
std::optional<nlohmann::ordered_json> read_json_body(const HttpRequest& req, HttpReply* refusal);

// A JSON reply with status.
HttpReply json_reply(int status, const nlohmann::ordered_json& body);

// The JSON error reply {"error": message} with status.
HttpReply error_reply(int status, const std::string& message);

}  // namespace kalvoro
