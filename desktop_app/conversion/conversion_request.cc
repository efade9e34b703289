#include "conversion/conversion_request.h"

#include <cmath>
#include <limits>
#include <utility>

#include "conversion/request_values.h"
#include "platform/file_status.h"

namespace kalvoro {
namespace {

using ordered_json = nlohmann::ordered_json;

// A whole number (as fps takes it) within the best mode's levels.
std::optional<int> best_level_of(const ordered_json& value) {
  const std::optional<WholeNumber> level = to_integer(value);
  if (!level || level->value < LOWEST_BEST_LEVEL || level->value > HIGHEST_BEST_LEVEL) {
    return std::nullopt;
  }
  return static_cast<int>(level->value);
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

// Stores a converted value in its place; false when the conversion refused it.
template <typename T, typename U>
bool store(std::optional<U> converted, T& place) {
  if (!converted) return false;
  place = std::move(*converted);
  return true;
}

// Text, or a false-like value or white space alone for "not given" (place keeps "").
bool read_text(const ordered_json& value, std::string& place) {
  if (!value.is_string() && !is_false_like(value)) return false;
  if (!is_blank(value)) place = value.get<std::string>();
  return true;
}

// What the page offers for a key; the reader itself takes any value the key's rule reads.
struct PageRange {
  long long min;
  long long max;
};

constexpr long long MIB = 1024 * 1024;

// One key of the body: its rule stores the value in the request, or refuses it (false).
struct KeyRule {
  const char* key;
  bool (*read)(const ordered_json& value, ConversionRequest& request);
  std::optional<PageRange> page_range = std::nullopt;
};

// The keys in the order they are read.
constexpr KeyRule KEY_RULES[] = {
    {"start_time",
     [](const ordered_json& v, ConversionRequest& r) {
       return store(to_decimal_number(v), r.start_time);
     }},
    // A number or a decimal text; a false-like value or blank text is no end (0 among them).
    {"end_time",
     [](const ordered_json& v, ConversionRequest& r) {
       if (is_blank(v)) return true;
       if (!v.is_string() && !v.is_number()) return false;
       return store(to_decimal_number(v), r.end_time);
     }},
    {"fps", [](const ordered_json& v, ConversionRequest& r) { return store(to_integer(v), r.fps); },
     PageRange{1, 60}},
    {"width",
     [](const ordered_json& v, ConversionRequest& r) { return store(to_integer(v), r.width); },
     PageRange{16, 4096}},
    {"high_quality",
     [](const ordered_json& v, ConversionRequest& r) {
       r.quality = is_on(v) ? GifQuality::High : GifQuality::Standard;
       return true;
     }},
    {"quality",
     [](const ordered_json& v, ConversionRequest& r) {
       return store(quality_named(v), r.quality);
     }},
    {"output_filename",
     [](const ordered_json& v, ConversionRequest& r) { return read_text(v, r.output_filename); }},
    {"output_dir",
     [](const ordered_json& v, ConversionRequest& r) { return read_text(v, r.output_dir); }},
    {"overwrite",
     [](const ordered_json& v, ConversionRequest& r) {
       if (!v.is_boolean()) return false;
       r.overwrite = v.get<bool>();
       return true;
     }},
    // Past 100,000 MiB a cap keeps nothing from what the service can make.
    {"max_bytes",
     [](const ordered_json& v, ConversionRequest& r) { return store(byte_count(v), r.max_bytes); },
     PageRange{1, 100000 * MIB}},
    {"level",
     [](const ordered_json& v, ConversionRequest& r) { return store(best_level_of(v), r.level); },
     PageRange{LOWEST_BEST_LEVEL, HIGHEST_BEST_LEVEL}},
};

}  // namespace

namespace {

// Each key's rule in turn into request; the first refusal ends the reading.
std::optional<RequestRefusal> read_settings(const ordered_json& body, ConversionRequest& request) {
  for (const KeyRule& rule : KEY_RULES) {
    auto value = body.find(rule.key);
    if (value != body.end() && !rule.read(*value, request)) {
      return RequestRefusal::InvalidParameterType;
    }
  }
  return std::nullopt;
}

}  // namespace

std::variant<ConversionRequest, RequestRefusal> read_conversion_request(const ordered_json& body) {
  if (is_false_like(body) || !body.is_object()) return RequestRefusal::InvalidJson;
  ConversionRequest request;
  auto input = body.find("input_path");
  if (input == body.end() || is_false_like(*input)) return RequestRefusal::InputNotGiven;
  if (!input->is_string()) return RequestRefusal::InvalidParameterType;
  request.input_path = input->get<std::string>();
  // Only a file can be converted; anything else (a folder, a device, a pipe) counts as missing,
  // so that nothing is copied from it.
  if (entry_kind(request.input_path) != EntryKind::RegularFile) {
    return RequestRefusal::InputNotGiven;
  }
  if (std::optional<RequestRefusal> refusal = read_settings(body, request)) return *refusal;
  return request;
}

std::variant<ConversionRequest, RequestRefusal> read_conversion_settings(
    const ordered_json& body) {
  if (is_false_like(body) || !body.is_object()) return RequestRefusal::InvalidJson;
  ConversionRequest request;
  if (std::optional<RequestRefusal> refusal = read_settings(body, request)) return *refusal;
  return request;
}

std::vector<SettingRange> setting_ranges() {
  std::vector<SettingRange> ranges;
  for (const KeyRule& rule : KEY_RULES) {
    if (rule.page_range) ranges.push_back({rule.key, rule.page_range->min, rule.page_range->max});
  }
  return ranges;
}

}  // namespace kalvoro
