#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kalvoro {

// The settings file's text: two-space layout in insertion order, all ASCII (lowercase \u escapes,
// surrogate pairs above U+FFFF), no line break after the last brace.
std::string settings_file_text(const nlohmann::ordered_json& settings);

// The history file's text: "{}" when empty, else two-space layout in insertion order, UTF-8 as
// it is with only the quote, backslash and U+0000..U+001F escaped, no line break at the end.
std::string history_file_text(const nlohmann::ordered_json& tasks);

// text as JSON, or nothing when it does not parse (a zero byte anywhere included) or nests arrays
// and objects deeper than max_depth (nothing that deep is ever built, so no copy or write of the
// value recurses further).
std::optional<nlohmann::ordered_json> parse_json_text(std::string_view text, int max_depth);

// JSON read from outside (request bodies, saved files) nests no deeper than this: deeper values
// would be copied and written out by recursion.
constexpr int JSON_MAX_DEPTH = 64;

// What reading a saved JSON object file found.
struct JsonFileRead {
  enum class Status {
    Missing,   // no file at the path
    Unusable,  // a file that cannot be read, is not strict UTF-8 (a byte-order mark included),
               // does not parse, or holds no object
    Object,    // value holds the object
  };
  Status status = Status::Missing;
  nlohmann::ordered_json value;
  std::string problem;  // Unusable: why
  // The keys of the object's members left out of value because they nest deeper than
  // JSON_MAX_DEPTH, in file order; the other members are read as they are.
  std::vector<std::string> dropped;
};
JsonFileRead read_json_object_file(const std::filesystem::path& path);

}  // namespace kalvoro
