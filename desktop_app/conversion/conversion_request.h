#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversion/media.h"
#include "conversion/whole_number.h"

namespace kalvoro {

// The refusals of a conversion (or estimate) request body, in the order they are checked.
enum class RequestRefusal {
  InvalidJson,           // the body is false-like or not an object
  InputNotGiven,         // `input_path` missing or false-like, or no regular file stands there
  InvalidParameterType,  // a value that its key's rule refuses
};

// A conversion (or estimate) request as its body gives it; a missing key takes its default.
struct ConversionRequest {
  std::string input_path;          // a regular file once links are followed
  double start_time = 0;           // seconds
  std::optional<double> end_time;  // seconds; none: to the end of the video
  WholeNumber fps = whole_number(15);
  WholeNumber width = whole_number(640);  // pixels
  GifQuality quality = GifQuality::Standard;
  std::string output_filename;     // "" when not given
  std::string output_dir;          // "" when not given
  bool overwrite = false;          // replace an existing GIF of the settled name
  std::optional<std::uint64_t> max_bytes;  // the GIF's size cap
  int level = DEFAULT_BEST_LEVEL;   // the best mode's level, LOWEST_BEST_LEVEL..HIGHEST_BEST_LEVEL
};

// Reads a body in one walk: `input_path` (given as text, and a regular file there), then each
// key's rule in turn (start_time, end_time, fps, width, high_quality, quality, output_filename,
// output_dir, overwrite, max_bytes, level); the first refusal ends the reading. `quality` ("standard",
// "high", "best"), when present, decides over `high_quality`. No range is checked: any whole
// number passes as fps or width; `level` must be LOWEST_BEST_LEVEL..HIGHEST_BEST_LEVEL.
std::variant<ConversionRequest, RequestRefusal> read_conversion_request(
    const nlohmann::ordered_json& body);

// The same reading without `input_path`, for settings given apart from their sources (its
// input_path stays ""): InvalidJson for a body that is not an object, else the keys' rules.
std::variant<ConversionRequest, RequestRefusal> read_conversion_settings(
    const nlohmann::ordered_json& body);

// The range the page offers for a key; the service itself takes what the key's rule reads.
struct SettingRange {
  std::string key;
  long long min = 0;
  long long max = 0;
};

// The ranges of the keys that have one, in the order of the keys.
std::vector<SettingRange> setting_ranges();

}  // namespace kalvoro
