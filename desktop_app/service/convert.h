#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kalvoro {

struct App;

// Decimal-number conversion: JSON numbers, booleans, decimal text; nothing when refused.
std::optional<double> to_decimal_number(const nlohmann::ordered_json& value);
// Integer conversion: JSON numbers cut toward zero, booleans, integer text; the whole number, of
// any size, in plain decimal ("-" only when negative, no leading zeros); nothing when refused.
std::optional<std::string> to_integer(const nlohmann::ordered_json& value);
// On/off rule: on for true, non-zero numbers, non-empty text, arrays and objects.
bool is_on(const nlohmann::ordered_json& value);

// POST "/convert": checks and converts the request, copies the source into the upload folder,
// probes it, inserts the "PENDING" record and starts the worker; 202 {task_id, status_url}.
void start_conversion_task(App& app, const httplib::Request& req, httplib::Response& res);

}  // namespace kalvoro
