#include "conversion/conversion_request.h"

#include <cmath>
#include <limits>

#include "conversion/request_values.h"

namespace kalvoro {
namespace {

using ordered_json = nlohmann::ordered_json;

bool is_text_or_false_like(const ordered_json& value) {
  return value.is_string() || is_false_like(value);
}

// The value under key, or nothing when the key is missing.
const ordered_json* find_key(const ordered_json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// A whole number (as fps takes it) within the best mode's levels.
std::optional<int> best_level_of(const ordered_json& value) {
  const std::optional<std::string> digits = to_integer(value);
  if (!digits || digits->empty() || digits->size() > 3 || digits->front() == '-') {
    return std::nullopt;
  }
  const int level = std::stoi(*digits);
  if (level < LOWEST_BEST_LEVEL || level > HIGHEST_BEST_LEVEL) return std::nullopt;
  return level;
}

std::optional<GifQuality> quality_named(const ordered_json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& name = value.get_ref<const std::string&>();
  if (name == "standard") return GifQuality::Standard;
  if (name == "high") return GifQuality::High;
  if (name == "best") return GifQuality::Best;
  return std::nullopt;
}

// A positive whole number of bytes, given as a JSON number.
std::optional<std::uint64_t> byte_count(const ordered_json& value) {
  if (value.is_number_unsigned()) {
    const auto count = value.get<std::uint64_t>();
    if (count > 0) return count;
  } else if (value.is_number_integer()) {
    const auto count = value.get<std::int64_t>();
    if (count > 0) return static_cast<std::uint64_t>(count);
  } else if (value.is_number_float()) {
    const double count = value.get<double>();
    if (count >= 1 && std::trunc(count) == count &&
        count < static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
      return static_cast<std::uint64_t>(count);
    }
  }
  return std::nullopt;
}

}  // namespace

const char* refusal_message(RequestRefusal refusal) {
  switch (refusal) {
    case RequestRefusal::InvalidJson: return "Invalid JSON request";
    case RequestRefusal::InputNotGiven: return "Input file not found or path not provided";
    case RequestRefusal::InvalidParameterType: return "Invalid parameter type";
  }
  return "Invalid parameter type";
}

std::variant<std::string, RequestRefusal> read_input_path(const ordered_json& body) {
  if (is_false_like(body) || !body.is_object()) return RequestRefusal::InvalidJson;
  const ordered_json* value = find_key(body, "input_path");
  if (value == nullptr || is_false_like(*value)) return RequestRefusal::InputNotGiven;
  if (!value->is_string()) return RequestRefusal::InvalidParameterType;
  return value->get<std::string>();
}

std::variant<ConversionSettings, RequestRefusal> read_conversion_settings(
    const ordered_json& body) {
  constexpr RequestRefusal REFUSED = RequestRefusal::InvalidParameterType;
  if (!body.is_object()) return RequestRefusal::InvalidJson;
  ConversionSettings settings;
  if (const ordered_json* value = find_key(body, "start_time")) {
    std::optional<double> start = to_decimal_number(*value);
    if (!start) return REFUSED;
    settings.start_time = *start;
  }
  if (const ordered_json* value = find_key(body, "end_time")) {
    if (!is_text_or_false_like(*value)) return REFUSED;
    if (!is_blank(*value)) {
      settings.end_time = to_decimal_number(*value);
      if (!settings.end_time) return REFUSED;
    }
  }
  if (const ordered_json* value = find_key(body, "fps")) {
    std::optional<std::string> fps = to_integer(*value);
    if (!fps) return REFUSED;
    settings.fps = *fps;
  }
  if (const ordered_json* value = find_key(body, "width")) {
    std::optional<std::string> width = to_integer(*value);
    if (!width) return REFUSED;
    settings.width = *width;
  }
  if (const ordered_json* value = find_key(body, "quality")) {
    std::optional<GifQuality> quality = quality_named(*value);
    if (!quality) return REFUSED;
    settings.quality = *quality;
  } else if (const ordered_json* value = find_key(body, "high_quality")) {
    settings.quality = is_on(*value) ? GifQuality::High : GifQuality::Standard;
  }
  for (auto [key, target] : {std::pair{"output_filename", &settings.output_filename},
                             std::pair{"output_dir", &settings.output_dir}}) {
    const ordered_json* value = find_key(body, key);
    if (value == nullptr) continue;
    if (!is_text_or_false_like(*value)) return REFUSED;
    if (!is_blank(*value)) *target = value->get<std::string>();
  }
  if (const ordered_json* value = find_key(body, "overwrite")) {
    if (!value->is_boolean()) return REFUSED;
    settings.overwrite = value->get<bool>();
  }
  if (const ordered_json* value = find_key(body, "max_bytes")) {
    settings.max_bytes = byte_count(*value);
    if (!settings.max_bytes) return REFUSED;
  }
  if (const ordered_json* value = find_key(body, "level")) {
    std::optional<int> level = best_level_of(*value);
    if (!level) return REFUSED;
    settings.level = *level;
  }
  return settings;
}

}  // namespace kalvoro
