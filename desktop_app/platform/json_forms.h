#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <string>

#include <nlohmann/json.hpp>

namespace kalvoro {

// The settings file's text: two-space layout in insertion order, all ASCII (lowercase \u escapes,
// surrogate pairs above U+FFFF), no line break after the last brace.
std::string settings_file_text(const nlohmann::ordered_json& settings);

// The history file's text: "{}" when empty, else two-space layout in insertion order, UTF-8 as
// it is with only the quote, backslash and U+0000..U+001F escaped, no line break at the end.
std::string history_file_text(const nlohmann::ordered_json& tasks);

// text as JSON, or nothing when it does not parse or nests arrays and objects deeper than
// max_depth (checked before parsing, so no depth ever reaches the parser's recursion).
std::optional<nlohmann::ordered_json> parse_json_text(std::string_view text, int max_depth);

// JSON read from outside (request bodies, saved files) nests no deeper than this: deeper values
// would be copied and written out by recursion.
constexpr int JSON_MAX_DEPTH = 64;

// What reading a saved JSON object file found.
struct JsonFileRead {
  enum class Status {
    Missing,   // no file at the path
    Unusable,  // a file that cannot be read, is not strict UTF-8 (a byte-order mark included),
               // does not parse, nests deeper than JSON_MAX_DEPTH, or holds no object
    Object,    // value holds the object
  };
  Status status = Status::Missing;
  nlohmann::ordered_json value;
  std::string problem;  // Unusable: why
};
JsonFileRead read_json_object_file(const std::filesystem::path& path);

}  // namespace kalvoro
