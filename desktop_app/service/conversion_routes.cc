#include "service/conversion_routes.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "conversion/conversion_request.h"
#include "conversion/gif_name.h"
#include "conversion/media.h"
#include "conversion/output_claims.h"
#include "conversion/size_estimate.h"
#include "http/json_reply.h"
#include "platform/file_copy.h"
#include "platform/file_status.h"
#include "platform/log.h"
#include "platform/path_rules.h"
#include "platform/private_files.h"
#include "platform/random_id.h"
#include "service/messages.h"
#include "service/task_routes.h"

namespace kalvoro {
namespace {

using ordered_json = nlohmann::ordered_json;

ServiceError error_of(RequestRefusal refusal) {
  switch (refusal) {
    case RequestRefusal::InvalidJson: return ServiceError::InvalidJson;
    case RequestRefusal::InputNotGiven: return ServiceError::InputNotGiven;
    case RequestRefusal::InvalidParameterType: break;
  }
  return ServiceError::InvalidParameterType;
}

// The request the body gives, or the reply that refuses it.
std::variant<ConversionRequest, HttpReply> read_request(const HttpRequest& req) {
  HttpReply refusal;
  std::optional<ordered_json> body = read_json_body(req, &refusal);
  if (!body) return refusal;
  std::variant<ConversionRequest, RequestRefusal> read = read_conversion_request(*body);
  if (auto* refused = std::get_if<RequestRefusal>(&read)) {
    return service_error_reply(400, error_of(*refused));
  }
  return std::get<ConversionRequest>(std::move(read));
}

// Makes the folder with its parents unless it is there; false when it cannot be made or this
// user cannot make files in it.
bool make_save_folder(const std::string& folder) {
  if (folder.find('\0') == std::string::npos) {
    std::error_code ignored;  // what stands in the way is told below
    std::filesystem::create_directories(utf8_path(folder), ignored);
  }
  return can_make_entries_in(folder);
}

// The video's duration, probed beside the queue so that the end of the program stops the probe.
std::optional<double> probe_duration(const ConversionRouteContext& context,
                                     const std::string& video_path) {
  std::optional<double> duration;
  context.conversions.run_beside([&](ConversionControl& control) {
    duration = get_video_duration(context.tools.ffprobe, video_path, control);
  });
  return duration;
}

// The length of the stretch the request asks of a video of duration seconds: up to the end
// (or to the video's end when that comes first) from the start. NaN is not zero or less.
double stretch_length(const ConversionRequest& request, double duration) {
  const double end = request.end_time.value_or(duration);
  return (duration < end ? duration : end) - request.start_time;
}

// gifsicle for a best-mode job when it can be run; without it that mode goes on with ffmpeg
// alone, a little larger.
std::optional<std::string> best_mode_optimiser(const ToolPaths& tools,
                                               const ConversionRequest& request) {
  if (request.quality != GifQuality::Best) return std::nullopt;
  if (tool_is_present(tools.gifsicle)) return tools.gifsicle;
  app_logger().warning("gifsicle not found at " + log_value(tools.gifsicle) +
                       "; the best quality goes without its optimising pass.");
  return std::nullopt;
}

}  // namespace

HttpReply start_conversion_task(const ConversionRouteContext& context, const HttpRequest& req) {
  std::variant<ConversionRequest, HttpReply> read = read_request(req);
  if (auto* refusal = std::get_if<HttpReply>(&read)) return std::move(*refusal);
  const ConversionRequest& request = std::get<ConversionRequest>(read);
  const ServiceConfig& config = context.config;
  const std::string save_dir =
      request.output_dir.empty() ? config.output_folder : request.output_dir;
  if (!make_save_folder(save_dir)) {
    return service_error_reply(400, ServiceError::OutputFolderNotWritable);
  }

  const std::string source_name = base_name(request.input_path);
  const std::string task_id = random_uuid4();
  const std::string extension = split_extension(source_name).second;
  const std::string input_copy = join_path(config.upload_folder, task_id + extension);
  // Made again when it went missing while the service ran.
  const PrivateFolder uploads = make_private_folder(utf8_path(config.upload_folder));
  if (!uploads.error.empty()) {
    throw std::runtime_error("cannot make the upload folder " + config.upload_folder + ": " +
                             uploads.error);
  }

  // Until the queue takes them, the copy and the claimed GIF path are ours to give back.
  std::optional<std::string> claimed;
  auto give_back = [&] {
    std::error_code ignored;
    std::filesystem::remove(utf8_path(input_copy), ignored);
    context.leftovers.forget(input_copy);
    if (!claimed) return;
    release_output_path(*claimed);
    context.leftovers.forget(temporary_path_for(*claimed));
  };
  context.leftovers.add(input_copy);
  try {
    copy_file_for_owner(utf8_path(request.input_path), utf8_path(input_copy));
    const std::string file_name =
        settle_final_file_name(request.output_filename, source_name, task_id);
    const OutputClaim claim = claim_output_path(save_dir, file_name, request.overwrite);
    if (claim.outcome == OutputClaim::Outcome::Failed) {
      throw std::filesystem::filesystem_error("cannot write the GIF in its folder",
                                              utf8_path(save_dir), claim.error);
    }
    if (claim.outcome == OutputClaim::Outcome::Taken) {
      give_back();
      return service_error_reply(409, request.overwrite ? ServiceError::OutputNameTaken
                                                        : ServiceError::NoFreeName);
    }
    claimed = claim.path;
    context.leftovers.add(temporary_path_for(*claimed));
    const std::string output_path = *claimed;

    std::optional<double> duration = probe_duration(context, input_copy);
    if (!duration) {
      give_back();
      return service_error_reply(500, ServiceError::NoVideoInformation);
    }
    // The end as asked is kept for the job; only the length is cut to the video.
    const double conversion_duration = stretch_length(request, *duration);
    if (conversion_duration <= 0) {
      give_back();
      return service_error_reply(400, ServiceError::DurationNotPositive);
    }

    ConversionJob job{context.tools.ffmpeg, input_copy,          output_path,
                      request.start_time,   request.end_time,    request.fps,
                      request.width,        conversion_duration, request.quality,
                      request.max_bytes,    context.tools.ffprobe,
                      best_mode_optimiser(context.tools, request)};
    if (!request.overwrite) job.unnumbered_name = file_name;
    context.tasks_db.insert(task_id, output_path);
    // The queue owns the copy, the claim and the record from here on.
    claimed.reset();
    context.conversions.submit(task_id, std::move(job));
  } catch (...) {
    give_back();
    throw;
  }

  return json_reply(202, {{"task_id", task_id}, {"status_url", status_url_for(task_id)}});
}

HttpReply estimate_conversion_size(const ConversionRouteContext& context,
                                   const HttpRequest& req) {
  std::variant<ConversionRequest, HttpReply> read = read_request(req);
  if (auto* refusal = std::get_if<HttpReply>(&read)) return std::move(*refusal);
  const ConversionRequest& request = std::get<ConversionRequest>(read);
  const ToolPaths& tools = context.tools;
  // The source is only read, so it is measured where it is.
  const std::string input_path = ffmpeg_file_argument(request.input_path);
  std::optional<double> duration = probe_duration(context, input_path);
  if (!duration) return service_error_reply(500, ServiceError::NoVideoInformation);
  const double stretch = stretch_length(request, *duration);
  if (stretch <= 0) return service_error_reply(400, ServiceError::DurationNotPositive);

  EstimateJob job;
  job.ffmpeg_path = tools.ffmpeg;
  job.ffprobe_path = tools.ffprobe;
  job.input_path = input_path;
  job.start_time = request.start_time;
  job.stretch_seconds = stretch;
  job.fps = request.fps;
  job.width = request.width;
  job.quality = request.quality;
  job.gifsicle_path = best_mode_optimiser(tools, request);
  // Samples never go to the outputs folder, nor to another estimate's folder.
  job.work_folder =
      (std::filesystem::temp_directory_path() / ("kalvoro-estimate-" + random_uuid4())).string();
  std::variant<SizeEstimate, EstimateFailure> estimate;
  // Beside the queue, so that the end of the program stops its children and removes its samples.
  context.conversions.run_beside([&](ConversionControl& control) {
    // Owned before its samples: the record of leftovers then lists the folder alone.
    control.owns_file(job.work_folder);
    estimate = estimate_gif_size(job, control);
  });
  if (auto* failure = std::get_if<EstimateFailure>(&estimate)) {
    app_logger().error(
        "Could not estimate the size of a GIF of " + log_value(request.input_path) + ": " +
        (failure->error.empty() ? "a sample failed" : log_value(failure->error)) +
        (failure->args.empty()
             ? ""
             : "\nFFmpeg Command: " + log_value(join_arguments(failure->args)) +
                   "\nFFmpeg stderr:\n" +
                   log_lines(failure->result.std_err + failure->result.launch_error)));
    return service_error_reply(500, ServiceError::EstimateFailed);
  }
  const SizeEstimate& size = std::get<SizeEstimate>(estimate);
  return json_reply(200, ordered_json{{"estimated_bytes", size.bytes},
                                      {"width", size.width},
                                      {"height", size.height},
                                      {"frames", size.frames}});
}

}  // namespace kalvoro
