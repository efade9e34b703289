#pragma once

#include <httplib.h>

#include <optional>

#include <nlohmann/json.hpp>

namespace kalvoro {

// null, false, zero, "", [] or {}.
bool is_false_like(const nlohmann::ordered_json& value);

// Blank test: a false-like value, or text of Unicode white space alone, is not given.
bool is_blank(const nlohmann::ordered_json& value);

// The request body as JSON, as the framework reads it: a body without a JSON content type is
// answered 415 and one that does not parse 400 (the framework's own pages, not JSON errors);
// then nothing is given.
std::optional<nlohmann::ordered_json> read_json_body(const httplib::Request& req,
                                                     httplib::Response& res);

// The JSON error reply {"error": message} with status.
void reply_error(httplib::Response& res, int status, const std::string& message);

// A JSON reply with status.
void reply_json(httplib::Response& res, int status, const nlohmann::ordered_json& body);

}  // namespace kalvoro
