#include "service/convert.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "conversion/conversion_errors.h"
#include "conversion/conversion_request.h"
#include "conversion/gif_name.h"
#include "conversion/media.h"
#include "conversion/output_claims.h"
#include "conversion/request_values.h"
#include "conversion/size_estimate.h"
#include "conversion/tools.h"
#include "conversion/video_probe.h"
#include "http/json_reply.h"
#include "platform/file_copy.h"
#include "platform/file_status.h"
#include "platform/log.h"
#include "platform/path_rules.h"
#include "platform/private_files.h"
#include "platform/random_id.h"
#include "service/app.h"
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

// The video's duration, probed beside the queue so that the end of the program stops the probe.
std::optional<double> probe_duration(App& app, const std::string& video_path) {
  std::optional<double> duration;
  app.conversions.run_beside([&](ConversionControl& control) {
    duration = get_video_duration(app.ffprobe_path, video_path, control);
  });
  return duration;
}

// A request's source and settings, or the reply that refuses it.
struct ReadRequest {
  std::string input_path;
  ConversionSettings settings;
};

std::variant<ReadRequest, HttpReply> read_request(const HttpRequest& req) {
  HttpReply refusal;
  std::optional<ordered_json> body = read_json_body(req, &refusal);
  if (!body) return refusal;
  std::variant<std::string, RequestRefusal> input = read_input_path(*body);
  if (auto* refused = std::get_if<RequestRefusal>(&input)) {
    return error_reply(400, refusal_message(*refused));
  }
  ReadRequest read{std::get<std::string>(std::move(input)), {}};
  // Only a file can be converted; anything else (a folder, a device, a pipe) counts as missing,
  // so that nothing is copied from it.
  if (entry_kind(read.input_path) != EntryKind::RegularFile) {
    return error_reply(400, refusal_message(RequestRefusal::InputNotGiven));
  }
  std::variant<ConversionSettings, RequestRefusal> settings = read_conversion_settings(*body);
  if (auto* refused = std::get_if<RequestRefusal>(&settings)) {
    return error_reply(400, refusal_message(*refused));
  }
  read.settings = std::get<ConversionSettings>(std::move(settings));
  return read;
}

// The length of the stretch the settings ask of a video of duration seconds: up to the end (or
// to the video's end when that comes first) from the start. NaN is not zero or less.
double stretch_length(const ConversionSettings& settings, double duration) {
  const double end = settings.end_time.value_or(duration);
  return (duration < end ? duration : end) - settings.start_time;
}

// gifsicle for a best-mode job when it can be run; without it that mode goes on with ffmpeg
// alone, a little larger.
std::optional<std::string> best_mode_optimiser(const App& app, const ConversionSettings& settings) {
  if (settings.quality != GifQuality::Best) return std::nullopt;
  if (tool_is_present(app.gifsicle_path)) return app.gifsicle_path;
  app_logger().warning("gifsicle not found at " + log_value(app.gifsicle_path) +
                       "; the best quality goes without its optimising pass.");
  return std::nullopt;
}

}  // namespace

std::variant<std::optional<SourceVideo>, HttpReply> probe_source(App& app,
                                                                 const std::string& path) {
  VideoProbe probe;
  app.conversions.run_beside([&](ConversionControl& control) {
    probe = probe_source_video(app.ffprobe_path, ffmpeg_file_argument(path), control);
  });
  switch (probe.kind) {
    case VideoProbe::Kind::Video:
      return probe.video;
    case VideoProbe::Kind::Unknown:
      return std::nullopt;
    case VideoProbe::Kind::NoVideo:
    case VideoProbe::Kind::Broken:
      break;
  }
  app_logger().info("Refused " + log_value(path) + ": ffprobe " +
                    (probe.kind == VideoProbe::Kind::Broken ? "cannot read it"
                                                            : "finds no video stream in it") +
                    ".");
  return error_reply(400, NO_VIDEO_MESSAGE);
}

HttpReply start_conversion_task(App& app, const HttpRequest& req) {
  std::variant<ReadRequest, HttpReply> read = read_request(req);
  if (auto* refusal = std::get_if<HttpReply>(&read)) return std::move(*refusal);
  const auto& [input_path, settings] = std::get<ReadRequest>(read);
  std::variant<std::optional<SourceVideo>, HttpReply> source = probe_source(app, input_path);
  if (auto* refusal = std::get_if<HttpReply>(&source)) return std::move(*refusal);
  const std::string source_name = base_name(input_path);

  const std::string task_id = random_uuid4();
  const std::string extension = split_extension(source_name).second;
  const std::string input_copy = join_path(app.config.upload_folder, task_id + extension);
  // Made again when it went missing while the service ran.
  const PrivateFolder uploads = make_private_folder(utf8_path(app.config.upload_folder));
  if (!uploads.error.empty()) {
    throw std::runtime_error("cannot make the upload folder " + app.config.upload_folder + ": " +
                             uploads.error);
  }

  // Until the queue takes them, the copy and the claimed GIF path are ours to give back.
  std::optional<std::string> claimed;
  auto give_back = [&] {
    std::error_code ignored;
    std::filesystem::remove(utf8_path(input_copy), ignored);
    app.leftovers.forget(input_copy);
    if (!claimed) return;
    release_output_path(*claimed);
    app.leftovers.forget(temporary_path_for(*claimed));
  };
  app.leftovers.add(input_copy);
  try {
    copy_file_for_owner(utf8_path(input_path), utf8_path(input_copy));
    const std::string save_dir =
        settings.output_dir.empty() ? app.config.output_folder : settings.output_dir;
    make_save_directory(save_dir);
    const std::string file_name =
        settle_final_file_name(settings.output_filename, source_name, task_id);
    const OutputClaim claim = claim_output_path(save_dir, file_name, settings.overwrite);
    if (claim.outcome == OutputClaim::Outcome::Failed) {
      throw std::filesystem::filesystem_error("cannot write the GIF in its folder",
                                              utf8_path(save_dir), claim.error);
    }
    if (claim.outcome == OutputClaim::Outcome::Taken) {
      give_back();
      return error_reply(409, settings.overwrite ? "Another conversion is writing this file"
                                                 : "No free name for this file");
    }
    claimed = claim.path;
    app.leftovers.add(temporary_path_for(*claimed));
    const std::string output_path = *claimed;

    std::optional<double> duration = probe_duration(app, input_copy);
    if (!duration) {
      give_back();
      return error_reply(500, "Could not get video information.");
    }
    // The end as asked is kept for the job; only the length is cut to the video.
    const double conversion_duration = stretch_length(settings, *duration);
    if (conversion_duration <= 0) {
      give_back();
      return error_reply(400, "Conversion duration must be positive.");
    }

    ConversionJob job{app.ffmpeg_path,     input_copy,          output_path,
                      settings.start_time, settings.end_time,   settings.fps,
                      settings.width,      conversion_duration, settings.quality,
                      settings.max_bytes,  app.ffprobe_path,        best_mode_optimiser(app, settings)};
    if (!settings.overwrite) job.unnumbered_name = file_name;
    job.source = std::get<std::optional<SourceVideo>>(source);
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

HttpReply estimate_conversion_size(App& app, const HttpRequest& req) {
  std::variant<ReadRequest, HttpReply> read = read_request(req);
  if (auto* refusal = std::get_if<HttpReply>(&read)) return std::move(*refusal);
  const auto& [input_path, settings] = std::get<ReadRequest>(read);
  std::variant<std::optional<SourceVideo>, HttpReply> source = probe_source(app, input_path);
  if (auto* refusal = std::get_if<HttpReply>(&source)) return std::move(*refusal);
  // The source is only read, so it is measured where it is.
  std::optional<double> duration = probe_duration(app, ffmpeg_file_argument(input_path));
  if (!duration) return error_reply(500, "Could not get video information.");
  const double stretch = stretch_length(settings, *duration);
  if (stretch <= 0) return error_reply(400, "Conversion duration must be positive.");

  EstimateJob job;
  job.ffmpeg_path = app.ffmpeg_path;
  job.ffprobe_path = app.ffprobe_path;
  job.input_path = ffmpeg_file_argument(input_path);
  job.start_time = settings.start_time;
  job.stretch_seconds = stretch;
  job.fps = settings.fps;
  job.width = settings.width;
  job.quality = settings.quality;
  job.gifsicle_path = best_mode_optimiser(app, settings);
  job.source = std::get<std::optional<SourceVideo>>(source);
  // Samples never go to the outputs folder, nor to another estimate's folder.
  job.work_folder = (std::filesystem::temp_directory_path() / ("kalvoro-estimate-" + random_uuid4()))
                        .string();
  std::variant<SizeEstimate, EstimateFailure> estimate;
  // Beside the queue, so that the end of the program stops its children and removes its samples.
  app.conversions.run_beside([&](ConversionControl& control) {
    // Owned before its samples: the record of leftovers then lists the folder alone.
    control.owns_file(job.work_folder);
    estimate = estimate_gif_size(job, control);
  });
  if (auto* failure = std::get_if<EstimateFailure>(&estimate)) {
    app_logger().error("Could not estimate the size of a GIF of " + log_value(input_path) + ": " +
                       (failure->error.empty() ? "a sample failed" : log_value(failure->error)) +
                       (failure->args.empty() ? "" : "\nFFmpeg Command: " + log_value(join_arguments(failure->args)) +
                                                     "\nFFmpeg stderr:\n" +
                                                     log_lines(failure->result.std_err +
                                                               failure->result.launch_error)));
    return error_reply(500, "Could not estimate the size. See logs for details.");
  }
  const SizeEstimate& size = std::get<SizeEstimate>(estimate);
  return json_reply(200, ordered_json{{"estimated_bytes", size.bytes},
                                      {"width", size.width},
                                      {"height", size.height},
                                      {"frames", size.frames}});
}

}  // namespace kalvoro
