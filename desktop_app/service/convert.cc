/*
 * Handles the requests to convert a video and to estimate the resulting GIF's size, working
 * directly on the App that holds the configuration, tool paths, task table and queue. read_request
 * turns the body into a source path and settings, or into the reply that refuses it, and both
 * handlers return that reply unchanged. A conversion is handed to start_conversion and answered at
 * once with its task id. An estimate stays within the request: it probes the source, works out the
 * stretch, encodes samples beside the queue and replies with the figures.
 */
#include "service/convert.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "conversion/conversion_request.h"
#include "conversion/conversion_start.h"
#include "conversion/gif_name.h"
#include "conversion/media.h"
#include "conversion/output_claims.h"
#include "conversion/request_values.h"
#include "conversion/size_estimate.h"
#include "conversion/tools.h"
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

// A request's source and settings, or the reply that refuses it.
struct ReadRequest {
  std::string input_path;
  ConversionSettings settings;
};

// Checks run in a fixed order: the JSON body, the input path, the kind of file, then the settings.
// The first to fail decides the reply, so a folder as input together with a bad setting is
// answered as a missing input.
std::variant<ReadRequest, HttpReply> read_request(const HttpRequest& req) {
  HttpReply refusal;
  std::optional<ordered_json> body = read_json_body(req, &refusal);
  if (!body) return refusal;
  std::variant<std::string, RequestRefusal> input = read_input_path(*body);
  if (auto* refused = std::get_if<RequestRefusal>(&input)) {
    return error_reply(400, refusal_message(*refused));
  }
  // The settings hold their defaults until the last check has passed; a refusal on the way drops
  // the whole object.
  ReadRequest read{std::get<std::string>(std::move(input)), {}};
  // Only a file can be converted; anything else (a folder, a device, a pipe) counts as missing,
  // so that nothing is copied from it.
  if (entry_kind(read.input_path) != EntryKind::RegularFile) {
    // Uses the same refusal as an absent path, so the client is not told which of the two it was.
    return error_reply(400, refusal_message(RequestRefusal::InputNotGiven));
  }
  std::variant<ConversionSettings, RequestRefusal> settings = read_conversion_settings(*body);
  if (auto* refused = std::get_if<RequestRefusal>(&settings)) {
    return error_reply(400, refusal_message(*refused));
  }
  read.settings = std::get<ConversionSettings>(std::move(settings));
  return read;
}

// The reply to a conversion that was not started.
HttpReply refusal_reply(StartRefusal refusal) {
  // 400 is the starting value, so a case that only breaks keeps it, as does a refusal without a
  // case. Only the name conflicts (409) and the failed probe (500) change it.
  int status = 400;
  switch (refusal) {
    case StartRefusal::OutputNameTaken:
    case StartRefusal::NoFreeName: status = 409; break;
    case StartRefusal::NoVideo: break;
    case StartRefusal::NoVideoInformation: status = 500; break;
    case StartRefusal::DurationNotPositive: break;
  }
  return error_reply(status, start_refusal_message(refusal));
}

}  // namespace

HttpReply start_conversion_task(App& app, const HttpRequest& req) {
  std::variant<ReadRequest, HttpReply> read = read_request(req);
  if (auto* refusal = std::get_if<HttpReply>(&read)) return std::move(*refusal);
  // The bindings are names for the members of the ReadRequest inside read, not copies, so read
  // must outlive their use.
  const auto& [input_path, settings] = std::get<ReadRequest>(read);
  // Filled by position: the three tool paths, then the upload and output folders, then the shared
  // objects. Swapping two neighbours of the same type would still compile.
  const ConversionStartContext context{app.ffmpeg_path,          app.ffprobe_path,
                                       app.gifsicle_path,        app.config.upload_folder,
                                       app.config.output_folder, app.tasks_db,
                                       app.leftovers,            app.conversions};
  std::variant<StartedConversion, StartRefusal> started =
      start_conversion(context, input_path, settings);
  // A refusal is the only outcome that is not a task; past this line started holds a
  // StartedConversion, so the get below cannot throw.
  if (auto* refusal = std::get_if<StartRefusal>(&started)) return refusal_reply(*refusal);
  const std::string& task_id = std::get<StartedConversion>(started).task_id;
  return json_reply(202, {{"task_id", task_id}, {"status_url", status_url_for(task_id)}});
}

HttpReply estimate_conversion_size(App& app, const HttpRequest& req) {
  std::variant<ReadRequest, HttpReply> read = read_request(req);
  if (auto* refusal = std::get_if<HttpReply>(&read)) return std::move(*refusal);
  const auto& [input_path, settings] = std::get<ReadRequest>(read);
  // Runs before the duration probe, so a source refused here costs one probe only. An empty
  // optional is not a refusal and is passed on to the job as it is.
  std::variant<std::optional<SourceVideo>, StartRefusal> source =
      probe_source(app.conversions, app.ffprobe_path, input_path);
  if (auto* refusal = std::get_if<StartRefusal>(&source)) return refusal_reply(*refusal);
  // The source is only read, so it is measured where it is.
  std::optional<double> duration = probe_duration(app.conversions, app.ffprobe_path, ffmpeg_file_argument(input_path));
  // Must come before stretch_length, which is given *duration; reading an empty optional would be
  // undefined behaviour.
  if (!duration) return error_reply(500, "Could not get video information.");
  const double stretch = stretch_length(settings, *duration);
  // Depends on the settings and the real duration together, so read_request could not have checked
  // it. Zero is refused along with negative values.
  if (stretch <= 0) return error_reply(400, "Conversion duration must be positive.");

  EstimateJob job;
  job.ffmpeg_path = app.ffmpeg_path;
  job.ffprobe_path = app.ffprobe_path;
  // The tools get the path as ffmpeg_file_argument gives it, the same form the duration probe was
  // given; probe_source and the log use the path as requested.
  job.input_path = ffmpeg_file_argument(input_path);
  job.start_time = settings.start_time;
  // This is the length computed above from the measured duration, not a value taken straight from
  // the request.
  job.stretch_seconds = stretch;
  job.fps = settings.fps;
  job.width = settings.width;
  job.quality = settings.quality;
  job.gifsicle_path = best_mode_optimiser(app.gifsicle_path, settings.quality);
  job.level = settings.level;
  job.source = std::get<std::optional<SourceVideo>>(source);
  // Samples never go to the outputs folder, nor to another estimate's folder.
  job.work_folder = (std::filesystem::temp_directory_path() / ("kalvoro-estimate-" + random_uuid4()))
                        .string();
  // Carries the result out of the lambda below. A default-made variant holds its first
  // alternative, a SizeEstimate, so the reply is meaningful only once the lambda has assigned it.
  std::variant<SizeEstimate, EstimateFailure> estimate;
  // Beside the queue, so that the end of the program stops its children and removes its samples.
  app.conversions.run_beside([&](ConversionControl& control) {
    // Owned before its samples: the record of leftovers then lists the folder alone.
    control.owns_file(job.work_folder);
    // Both outcomes come back as values; failure is sorted out after run_beside has returned,
    // outside the control's scope.
    estimate = estimate_gif_size(job, control);
  });
  if (auto* failure = std::get_if<EstimateFailure>(&estimate)) {
    // The path and error text pass through log_value and the tool's output through log_lines
    // before they are written. The part about ffmpeg appears only when the failure recorded its
    // arguments.
    app_logger().error("Could not estimate the size of a GIF of " + log_value(input_path) + ": " +
                       (failure->error.empty() ? "a sample failed" : log_value(failure->error)) +
                       (failure->args.empty() ? "" : "\nFFmpeg Command: " + log_value(join_arguments(failure->args)) +
                                                     "\nFFmpeg stderr:\n" +
                                                     log_lines(failure->result.std_err +
                                                               failure->result.launch_error)));
    return error_reply(500, "Could not estimate the size. See logs for details.");
  }
  const SizeEstimate& size = std::get<SizeEstimate>(estimate);
  // The width, height and frames are those of the estimate, not the requested settings, so they
  // can be shown beside the byte count they belong to.
  return json_reply(200, ordered_json{{"estimated_bytes", size.bytes},
                                      {"width", size.width},
                                      {"height", size.height},
                                      {"frames", size.frames}});
}

}  // namespace kalvoro
