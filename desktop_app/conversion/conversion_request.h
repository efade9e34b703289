#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "conversion/media.h"

namespace kalvoro {

// The refusals of a conversion (or estimate) request body, in the order they are checked.
enum class RequestRefusal {
  InvalidJson,           // 400 "Invalid JSON request": the body is false-like or not an object
  InputNotGiven,         // 400 "Input file not found or path not provided"
  InvalidParameterType,  // 400 "Invalid parameter type"
};

// The reply text of a refusal.
const char* refusal_message(RequestRefusal refusal);

// The source's path: the body's `input_path` when it is given as text. Checked first, before
// the source's existence and the settings.
std::variant<std::string, RequestRefusal> read_input_path(const nlohmann::ordered_json& body);

// The settings of a conversion as the request gives them.
struct ConversionSettings {
  double start_time = 0;            // seconds
  std::optional<double> end_time;   // seconds; none: to the end of the video
  std::string fps = "15";           // whole number of any size, plain decimal
  std::string width = "640";        // likewise
  GifQuality quality = GifQuality::Standard;
  std::string output_filename;      // "" when not given
  std::string output_dir;           // "" when not given
  bool overwrite = false;           // replace an existing GIF of the settled name
  std::optional<std::uint64_t> max_bytes;  // the GIF's size cap
  int level = DEFAULT_BEST_LEVEL;   // the best mode's level, LOWEST_BEST_LEVEL..HIGHEST_BEST_LEVEL
};

// The settings read in their order (start_time, end_time, fps, width, quality, high_quality,
// output_filename, output_dir, overwrite, max_bytes, level); the first value refused ends the
// reading. `level` is a whole number (as `fps`) from LOWEST_BEST_LEVEL to HIGHEST_BEST_LEVEL.
// `quality` ("standard", "high", "best"), when present, decides and `high_quality` is ignored.
std::variant<ConversionSettings, RequestRefusal> read_conversion_settings(
    const nlohmann::ordered_json& body);

}  // namespace kalvoro
