/*
 * Answers the two conversion requests: one starts a conversion as a background task, the other
 * estimates the size of the GIF it would make. Both handlers first pass the body through
 * read_request, which yields either a typed request or a finished error reply, so a bad body ends
 * the handler before a tool is run. Refusals met later are values of StartRefusal, turned into a
 * reply by the service_error_of and status_of pair. Starting returns as soon as start_conversion
 * has accepted the task, whereas estimating does its probes and samples within the request and
 * replies with the result. The handlers keep no state of their own; the queue, task table and
 * leftovers come in by reference through the context.
 */
#include "service/conversion_routes.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "conversion/conversion_request.h"
#include "conversion/media.h"
#include "conversion/size_estimate.h"
#include "http/json_reply.h"
#include "platform/log.h"
#include "platform/random_id.h"
#include "service/messages.h"
#include "service/task_routes.h"

namespace kalvoro {
namespace {

using ordered_json = nlohmann::ordered_json;

// The request the body gives, or the reply that refuses it.
std::variant<ConversionRequest, HttpReply> read_request(const HttpRequest& req) {
  HttpReply refusal;
  std::optional<ordered_json> body = read_json_body(req, &refusal);
  // Without a body the reply to send is the one read_json_body was handed to fill in, so it is
  // returned as it stands.
  if (!body) return refusal;
  std::variant<ConversionRequest, RequestRefusal> read = read_conversion_request(*body);
  if (auto* refused = std::get_if<RequestRefusal>(&read)) {
    // Body refusals have the fixed status 400; only refusals to start choose theirs through
    // status_of.
    return service_error_reply(400, service_error_of(*refused));
  }
  return std::get<ConversionRequest>(std::move(read));
}

// The reply to a conversion (or estimate) that was not started.
HttpReply refusal_reply(StartRefusal refusal) {
  return service_error_reply(status_of(refusal), service_error_of(refusal));
}

}  // namespace

// InvalidParameterType leaves the switch by break, so the final return serves it and still gives
// the function a value on every path. With no default label, a compiler that warns about unhandled
// enumerators can point out a new RequestRefusal that lacks a case here.
ServiceError service_error_of(RequestRefusal refusal) {
  switch (refusal) {
    case RequestRefusal::InvalidJson: return ServiceError::InvalidJson;
    case RequestRefusal::InputNotGiven: return ServiceError::InputNotGiven;
    case RequestRefusal::InvalidParameterType: break;
  }
  return ServiceError::InvalidParameterType;
}

// Built like the overload above, with DurationNotPositive as the value that falls out to the final
// return. A new StartRefusal needs a case both here and in status_of, or it is answered as a
// duration error with status 400.
ServiceError service_error_of(StartRefusal refusal) {
  switch (refusal) {
    case StartRefusal::NoVideo: return ServiceError::NoVideo;
    case StartRefusal::OutputFolderNotWritable: return ServiceError::OutputFolderNotWritable;
    case StartRefusal::OutputNameTaken: return ServiceError::OutputNameTaken;
    case StartRefusal::NoFreeName: return ServiceError::NoFreeName;
    case StartRefusal::NoVideoInformation: return ServiceError::NoVideoInformation;
    case StartRefusal::DurationNotPositive: break;
  }
  return ServiceError::DurationNotPositive;
}

// The two name refusals are conflicts with what already exists, hence 409, and a source whose
// information cannot be had is 500. The rest are listed although they share the final 400, which
// keeps the switch complete.
int status_of(StartRefusal refusal) {
  switch (refusal) {
    case StartRefusal::OutputNameTaken:
    case StartRefusal::NoFreeName: return 409;
    case StartRefusal::NoVideoInformation: return 500;
    case StartRefusal::NoVideo:
    case StartRefusal::OutputFolderNotWritable:
    case StartRefusal::DurationNotPositive: break;
  }
  return 400;
}

HttpReply start_conversion_task(const ConversionRouteContext& context, const HttpRequest& req) {
  std::variant<ConversionRequest, HttpReply> read = read_request(req);
  // The reply is moved out of the local variant; returning *refusal alone would copy it.
  if (auto* refusal = std::get_if<HttpReply>(&read)) return std::move(*refusal);
  const ToolPaths& tools = context.tools;
  // Values are matched to fields by position, so this order must follow the declaration of
  // ConversionStartContext.
  const ConversionStartContext start{tools.ffmpeg,
                                     tools.ffprobe,
                                     tools.gifsicle,
                                     context.config.upload_folder,
                                     context.config.output_folder,
                                     context.tasks_db,
                                     context.leftovers,
                                     context.conversions};
  std::variant<StartedConversion, StartRefusal> started =
      start_conversion(start, std::get<ConversionRequest>(read));
  if (auto* refusal = std::get_if<StartRefusal>(&started)) return refusal_reply(*refusal);
  // The reference points into started, which lives until the reply has been built.
  const std::string& task_id = std::get<StartedConversion>(started).task_id;
  // 202 rather than 200, because the conversion is still to be done; the client follows it through
  // status_url.
  return json_reply(202, {{"task_id", task_id}, {"status_url", status_url_for(task_id)}});
}

HttpReply estimate_conversion_size(const ConversionRouteContext& context,
                                   const HttpRequest& req) {
  std::variant<ConversionRequest, HttpReply> read = read_request(req);
  if (auto* refusal = std::get_if<HttpReply>(&read)) return std::move(*refusal);
  const ConversionRequest& request = std::get<ConversionRequest>(read);
  const ToolPaths& tools = context.tools;
  // Two layers: the outer variant separates a refusal from an answer, and the inner optional may
  // be empty when nothing is known of the streams. An empty one is no error here and goes on into
  // job.source.
  std::variant<std::optional<SourceVideo>, StartRefusal> source =
      probe_source(context.conversions, tools.ffprobe, request.input_path);
  if (auto* refusal = std::get_if<StartRefusal>(&source)) return refusal_reply(*refusal);
  // The source is only read, so it is measured where it is.
  const std::string input_path = ffmpeg_file_argument(request.input_path);
  // The duration has to be known before the stretch can be worked out, so a missing one ends the
  // request with 500 and is never dereferenced.
  std::optional<double> duration = probe_duration(context.conversions, tools.ffprobe, input_path);
  if (!duration) return service_error_reply(500, ServiceError::NoVideoInformation);
  const double stretch = stretch_length(request, *duration);
  // A stretch of exactly 0 is refused as well as a negative one, while 0.5 goes on to the samples.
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
  // The choice takes the quality as well as the configured path, so the job may get something
  // other than tools.gifsicle as it stands.
  job.gifsicle_path = best_mode_optimiser(tools.gifsicle, request.quality);
  job.source = std::get<std::optional<SourceVideo>>(source);
  job.level = request.level;
  // Samples never go to the outputs folder, nor to another estimate's folder.
  job.work_folder =
      (std::filesystem::temp_directory_path() / ("kalvoro-estimate-" + random_uuid4())).string();
  // Declared outside the lambda, which captures it and job by reference. It is read straight after
  // run_beside, so this relies on the lambda having ended by the time that call returns.
  std::variant<SizeEstimate, EstimateFailure> estimate;
  // Beside the queue, so that the end of the program stops its children and removes its samples.
  context.conversions.run_beside([&](ConversionControl& control) {
    // Owned before its samples: the record of leftovers then lists the folder alone.
    control.owns_file(job.work_folder);
    estimate = estimate_gif_size(job, control);
  });
  if (auto* failure = std::get_if<EstimateFailure>(&estimate)) {
    // The client gets only a general error, so the details must go to the log. An empty
    // failure->error is replaced by "a sample failed", and the command and its output are left out
    // when no arguments were recorded. launch_error is joined to std_err so that a program that
    // could not be started is explained too.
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
  // ordered_json keeps the keys in the order written here.
  return json_reply(200, ordered_json{{"estimated_bytes", size.bytes},
                                      {"width", size.width},
                                      {"height", size.height},
                                      {"frames", size.frames}});
}

}  // namespace kalvoro
