#include "service/convert.h"

#include <cmath>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/file_copy.h"
#include "platform/file_status.h"
#include "platform/path_rules.h"
#include "platform/random_id.h"
#include "service/app.h"
#include "service/media.h"
#include "service/json_reply.h"
#include "service/request_values.h"
#include "service/routes.h"

namespace kalvoro {
namespace {

using ordered_json = nlohmann::ordered_json;

// Last "." and what follows, when something other than "." stands before it.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.find_first_not_of('.') >= dot) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

bool is_text_or_false_like(const ordered_json& value) {
  return value.is_string() || is_false_like(value);
}

// The value under key, or nothing when the key is missing.
const ordered_json* find_key(const ordered_json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// Makes the folder with its parents unless it is there; a non-folder in its place is a failure.
void make_save_directory(const std::string& directory) {
  if (directory.find('\0') != std::string::npos) {
    throw std::filesystem::filesystem_error("cannot make the save directory", directory,
                                            std::make_error_code(std::errc::invalid_argument));
  }
  std::filesystem::path path(directory);
  if (std::filesystem::is_directory(path)) return;
  std::filesystem::create_directories(path);
  if (!std::filesystem::is_directory(path)) {
    throw std::filesystem::filesystem_error("cannot make the save directory", path,
                                            std::make_error_code(std::errc::not_a_directory));
  }
}

struct Settings {
  double start_time = 0;
  std::optional<double> end_time;
  std::string fps = "15";
  std::string width = "640";
  bool high_quality = false;
  std::string output_filename;  // "" when not given
  std::string output_dir;       // "" when not given
};

// The request's settings in reading order; nothing when one of them is refused.
std::optional<Settings> read_settings(const ordered_json& body) {
  Settings settings;
  if (const ordered_json* value = find_key(body, "start_time")) {
    std::optional<double> start = to_decimal_number(*value);
    if (!start) return std::nullopt;
    settings.start_time = *start;
  }
  if (const ordered_json* value = find_key(body, "end_time")) {
    if (!is_text_or_false_like(*value)) return std::nullopt;
    if (!is_blank(*value)) {
      settings.end_time = to_decimal_number(*value);
      if (!settings.end_time) return std::nullopt;
    }
  }
  if (const ordered_json* value = find_key(body, "fps")) {
    std::optional<std::string> fps = to_integer(*value);
    if (!fps) return std::nullopt;
    settings.fps = *fps;
  }
  if (const ordered_json* value = find_key(body, "width")) {
    std::optional<std::string> width = to_integer(*value);
    if (!width) return std::nullopt;
    settings.width = *width;
  }
  if (const ordered_json* value = find_key(body, "high_quality")) {
    settings.high_quality = is_on(*value);
  }
  for (auto [key, target] : {std::pair{"output_filename", &settings.output_filename},
                             std::pair{"output_dir", &settings.output_dir}}) {
    const ordered_json* value = find_key(body, key);
    if (value == nullptr) continue;
    if (!is_text_or_false_like(*value)) return std::nullopt;
    if (!is_blank(*value)) *target = value->get<std::string>();
  }
  return settings;
}

}  // namespace

std::string sanitize_filename(const std::string& filename) {
  std::string cleaned;
  cleaned.reserve(filename.size());
  for (char c : filename) {
    switch (c) {
      case '/': case '\\': case '<': case '>': case ':': case '"': case '|': case '?': case '*':
        continue;
      default:
        cleaned += c;
    }
  }
  size_t first = cleaned.find_first_not_of(" .");
  if (first == std::string::npos) return "converted_" + random_uuid4().substr(0, 8);
  size_t last = cleaned.find_last_not_of(" .");
  return cleaned.substr(first, last - first + 1);
}

HttpReply start_conversion_task(App& app, const HttpRequest& req) {
  HttpReply refusal;
  std::optional<ordered_json> body = read_json_body(req, &refusal);
  if (!body) return refusal;
  if (is_false_like(*body) || !body->is_object()) return error_reply(400, "Invalid JSON request");

  const ordered_json* input_value = find_key(*body, "input_path");
  if (input_value == nullptr || is_false_like(*input_value)) {
    return error_reply(400, "Input file not found or path not provided");
  }
  if (!input_value->is_string()) {
    return error_reply(400, "Invalid parameter type");
  }
  const std::string input_path = input_value->get<std::string>();
  if (!entry_exists(input_path)) {
    return error_reply(400, "Input file not found or path not provided");
  }
  const std::string source_name = base_name(input_path);

  std::optional<Settings> settings = read_settings(*body);
  if (!settings) {
    return error_reply(400, "Invalid parameter type");
  }

  const std::string task_id = random_uuid4();
  auto [source_stem, extension] = split_extension(source_name);
  const std::string input_copy = join_path(app.config.upload_folder, task_id + extension);
  copy_file_with_permissions(input_path, input_copy);

  // From here on the copy is ours to remove until the worker takes it.
  bool handed_over = false;
  try {
    const std::string save_dir =
        settings->output_dir.empty() ? app.config.output_folder : settings->output_dir;
    make_save_directory(save_dir);

    std::string final_name;
    if (!settings->output_filename.empty()) {
      final_name = sanitize_filename(settings->output_filename);
    } else if (!source_name.empty()) {
      final_name = sanitize_filename(source_stem + ".gif");
    } else {
      final_name = task_id + ".gif";
    }
    const std::string output_path = join_path(save_dir, final_name);

    std::optional<double> duration = get_video_duration(app.ffprobe_path, input_copy);
    if (!duration) {
      std::filesystem::remove(input_copy);
      return error_reply(500, "Could not get video information.");
    }
    // The end as asked is kept for the job; only the length is cut to the video.
    double end = settings->end_time.value_or(*duration);
    double conversion_duration = (*duration < end ? *duration : end) - settings->start_time;
    if (conversion_duration <= 0) {  // NaN passes
      std::filesystem::remove(input_copy);
      return error_reply(400, "Conversion duration must be positive.");
    }

    // Made before the insert: once the record exists, the queue owns the copy and the record.
    ConversionJob job{app.ffmpeg_path,       input_copy,           output_path,
                      settings->start_time,  settings->end_time,   settings->fps,
                      settings->width,       conversion_duration,  settings->high_quality};
    app.tasks_db.insert(task_id, output_path);
    handed_over = true;
    app.conversions.submit(task_id, std::move(job));
  } catch (...) {
    if (!handed_over) {
      std::error_code ignored;
      std::filesystem::remove(input_copy, ignored);
    }
    throw;
  }

  return json_reply(202, {{"task_id", task_id}, {"status_url", status_url_for(task_id)}});
}

}  // namespace kalvoro
