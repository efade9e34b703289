#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kalvoro {

// The settings file's text: two-space layout in insertion order, all ASCII (lowercase \u escapes,
// surrogate pairs above U+FFFF), no line break after the last brace.
std::string settings_file_text(const nlohmann::ordered_json& settings);

// The history file's text: "{}" when empty, else two-space layout in insertion order, UTF-8 as
// it is with only the quote, backslash and U+0000..U+001F escaped, no line break at the end.
std::string history_file_text(const nlohmann::ordered_json& tasks);

// The JSON object held by the file at path; nothing when the file is missing or unreadable, is not
// strict UTF-8 (a byte-order mark included), does not parse, or holds anything but an object.
std::optional<nlohmann::ordered_json> read_json_object_file(const std::filesystem::path& path);

}  // namespace kalvoro
