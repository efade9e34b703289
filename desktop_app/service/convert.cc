#include "service/convert.h"

#include <cmath>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "platform/file_copy.h"
#include "platform/file_status.h"
#include "platform/path_rules.h"
#include "platform/random_id.h"
#include "service/app.h"
#include "service/conversion_request.h"
#include "service/gif_name.h"
#include "service/json_reply.h"
#include "service/media.h"
#include "service/request_values.h"
#include "service/routes.h"

namespace kalvoro {
namespace {

using ordered_json = nlohmann::ordered_json;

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

}  // namespace

HttpReply start_conversion_task(App& app, const HttpRequest& req) {
  HttpReply refusal;
  std::optional<ordered_json> body = read_json_body(req, &refusal);
  if (!body) return refusal;
  std::variant<std::string, RequestRefusal> input = read_input_path(*body);
  if (auto* refused = std::get_if<RequestRefusal>(&input)) {
    return error_reply(400, refusal_message(*refused));
  }
  const std::string input_path = std::get<std::string>(std::move(input));
  // Only a file can be converted; anything else (a folder, a device, a pipe) counts as missing,
  // so that nothing is copied from it.
  if (entry_kind(input_path) != EntryKind::RegularFile) {
    return error_reply(400, refusal_message(RequestRefusal::InputNotGiven));
  }
  const std::string source_name = base_name(input_path);
  std::variant<ConversionSettings, RequestRefusal> read = read_conversion_settings(*body);
  if (auto* refused = std::get_if<RequestRefusal>(&read)) {
    return error_reply(400, refusal_message(*refused));
  }
  const ConversionSettings settings = std::get<ConversionSettings>(std::move(read));

  const std::string task_id = random_uuid4();
  const std::string extension = split_extension(source_name).second;
  const std::string input_copy = join_path(app.config.upload_folder, task_id + extension);
  copy_file_with_permissions(utf8_path(input_path), utf8_path(input_copy));

  // Until the queue takes them, the copy and the claimed GIF path are ours to give back.
  std::optional<std::string> claimed;
  auto give_back = [&] {
    std::error_code ignored;
    std::filesystem::remove(utf8_path(input_copy), ignored);
    if (claimed) app.output_claims.release(*claimed);
  };
  try {
    const std::string save_dir =
        settings.output_dir.empty() ? app.config.output_folder : settings.output_dir;
    make_save_directory(save_dir);
    claimed = app.output_claims.claim(
        save_dir, settle_final_file_name(settings.output_filename, source_name, task_id),
        settings.overwrite);
    if (!claimed) {
      give_back();
      return error_reply(409, "Another conversion is writing this file");
    }
    const std::string output_path = *claimed;

    std::optional<double> duration = get_video_duration(app.ffprobe_path, input_copy);
    if (!duration) {
      give_back();
      return error_reply(500, "Could not get video information.");
    }
    // The end as asked is kept for the job; only the length is cut to the video.
    const double end = settings.end_time.value_or(*duration);
    const double conversion_duration = (*duration < end ? *duration : end) - settings.start_time;
    if (conversion_duration <= 0) {  // NaN passes
      give_back();
      return error_reply(400, "Conversion duration must be positive.");
    }

    ConversionJob job{app.ffmpeg_path,      input_copy,          output_path,
                      settings.start_time,  settings.end_time,   settings.fps,
                      settings.width,       conversion_duration, settings.quality};
    app.tasks_db.insert(task_id, output_path);
    // The queue owns the copy, the claim and the record from here on.
    claimed.reset();
    app.conversions.submit(task_id, std::move(job));
  } catch (...) {
    give_back();
    throw;
  }

  return json_reply(202, {{"task_id", task_id}, {"status_url", status_url_for(task_id)}});
}

}  // namespace kalvoro
