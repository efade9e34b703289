#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kalvoro {

// Where the converter page's template takes the tables.
constexpr const char* PAGE_TABLES_MARK = "{{service_tables}}";

// What the page learns from the service rather than holding a copy of its own: {"ranges":
// {key: {"min", "max"}} the settings' ranges it offers, "messages": {English: Japanese} the
// error texts, "longest_status_wait_ms": the status wait it asks for}.
nlohmann::ordered_json page_tables();

// page with its first PAGE_TABLES_MARK replaced by tables as JSON text that a script element
// holds as it is ("<" written as an escape); a page without the mark stays as it is.
std::string with_page_tables(std::string page, const nlohmann::ordered_json& tables);

}  // namespace kalvoro
