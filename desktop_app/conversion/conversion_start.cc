/*
 * Takes a checked request to a job in the queue. The save folder and the source's streams are
 * tested first, since a refusal there costs no copy. Then the source is copied, a GIF path is
 * claimed and the copy's duration is probed, before the task record is inserted and the job
 * submitted. Copy and claim are undone by one shared clean-up on each later refusal or exception.
 * Probes run through the queue's run_beside, which hands them a control that can stop them.
 */
#include "conversion/conversion_start.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "conversion/gif_name.h"
#include "conversion/media.h"
#include "conversion/output_claims.h"
#include "conversion/tools.h"
#include "platform/file_copy.h"
#include "platform/file_status.h"
#include "platform/log.h"
#include "platform/path_rules.h"
#include "platform/private_files.h"
#include "platform/random_id.h"

namespace kalvoro {
namespace {

// Makes the folder with its parents unless it is there; false when it cannot be made or this
// user cannot make files in it.
bool make_save_folder(const std::string& folder) {
  // System calls end a path at its first NUL, so creating such a name could make a different,
  // shorter-named folder.
  if (folder.find('\0') == std::string::npos) {
    std::error_code ignored;  // what stands in the way is told below
    std::filesystem::create_directories(utf8_path(folder), ignored);
  }
  return can_make_entries_in(folder);
}

}  // namespace

std::variant<std::optional<SourceVideo>, StartRefusal> probe_source(
    ConversionQueue& conversions, const std::string& ffprobe_path, const std::string& path) {
  VideoProbe probe;
  // The callback fills probe by reference and the switch below reads it at once, so run_beside
  // must not return before the callback has ended.
  conversions.run_beside([&](ConversionControl& control) {
    probe = probe_source_video(ffprobe_path, ffmpeg_file_argument(path), control);
  });
  switch (probe.kind) {
    case VideoProbe::Kind::Video: return probe.video;
    // An empty optional is not a refusal: the conversion goes on with job.source unset, and a
    // high-quality pass then probes the frame size itself.
    case VideoProbe::Kind::Unknown: return std::nullopt;
    case VideoProbe::Kind::NoVideo:
    case VideoProbe::Kind::Broken: break;
  }
  app_logger().info("Refused " + log_value(path) + ": ffprobe " +
                    (probe.kind == VideoProbe::Kind::Broken ? "cannot read it"
                                                            : "finds no video stream in it") +
                    ".");
  return StartRefusal::NoVideo;
}

std::variant<StartedConversion, StartRefusal> start_conversion(
    const ConversionStartContext& context, const ConversionRequest& request) {
  const std::string& input_path = request.input_path;
  const std::string save_dir =
      request.output_dir.empty() ? context.output_folder : request.output_dir;
  if (!make_save_folder(save_dir)) return StartRefusal::OutputFolderNotWritable;
  std::variant<std::optional<SourceVideo>, StartRefusal> source =
      probe_source(context.conversions, context.ffprobe_path, input_path);
  if (auto* refusal = std::get_if<StartRefusal>(&source)) return *refusal;
  const std::string source_name = base_name(input_path);
  const std::string task_id = random_uuid4();
  const std::string extension = split_extension(source_name).second;
  // Naming the copy after the task id keeps two conversions of the same source apart.
  const std::string input_copy = join_path(context.upload_folder, task_id + extension);
  // Made again when it went missing while the program ran.
  const PrivateFolder uploads = make_private_folder(utf8_path(context.upload_folder));
  if (!uploads.error.empty()) {
    throw std::runtime_error("cannot make the upload folder " + context.upload_folder + ": " +
                             uploads.error);
  }

  // Until the queue takes them, the copy and the claimed GIF path are ours to give back.
  std::optional<std::string> claimed;
  // Removal errors are ignored so that the refusal or exception being reported stays the one the
  // caller sees. Before a path is claimed, only the copy is given back.
  auto give_back = [&] {
    std::error_code ignored;
    std::filesystem::remove(utf8_path(input_copy), ignored);
    context.leftovers.forget(input_copy);
    if (!claimed) return;
    release_output_path(*claimed);
    context.leftovers.forget(temporary_path_for(*claimed));
  };
  // Listed before copying starts, so a half-written copy is already on record.
  context.leftovers.add(input_copy);
  try {
    copy_file_for_owner(utf8_path(input_path), utf8_path(input_copy));
    const std::string file_name =
        settle_final_file_name(request.output_filename, source_name, task_id);
    const OutputClaim claim = claim_output_path(save_dir, file_name, request.overwrite);
    if (claim.outcome == OutputClaim::Outcome::Failed) {
      throw std::filesystem::filesystem_error("cannot write the GIF in its folder",
                                              utf8_path(save_dir), claim.error);
    }
    // With overwrite the name is held by another conversion; without it, the numbered alternatives
    // ran out too.
    if (claim.outcome == OutputClaim::Outcome::Taken) {
      give_back();
      return request.overwrite ? StartRefusal::OutputNameTaken : StartRefusal::NoFreeName;
    }
    claimed = claim.path;
    context.leftovers.add(temporary_path_for(*claimed));
    // Kept apart because claimed is emptied before the result is returned.
    const std::string output_path = *claimed;

    // The copy is probed, not the original, because the copy is what the job converts.
    std::optional<double> duration =
        probe_duration(context.conversions, context.ffprobe_path, input_copy);
    if (!duration) {
      give_back();
      return StartRefusal::NoVideoInformation;
    }
    // The end as asked is kept for the job; only the length is cut to the video.
    const double conversion_duration = stretch_length(request, *duration);
    // A start at or past the end lands here: start 12 in a 10-second video gives -2.
    if (conversion_duration <= 0) {
      give_back();
      return StartRefusal::DurationNotPositive;
    }

    ConversionJob job{context.ffmpeg_path, input_copy,          output_path,
                      request.start_time,  request.end_time,    request.fps,
                      request.width,       conversion_duration, request.quality,
                      request.max_bytes,   context.ffprobe_path,
                      best_mode_optimiser(context.gifsicle_path, request.quality)};
    // Lets the worker number the name again if another program takes the path meanwhile; with
    // overwrite the name stays as asked.
    if (!request.overwrite) job.unnumbered_name = file_name;
    job.level = request.level;
    job.source = std::get<std::optional<SourceVideo>>(source);
    // The record has to exist before the job is submitted, because a worker may start at once and
    // reports its outcome on that record.
    context.tasks_db.insert(task_id, output_path);
    // The queue owns the copy, the claim and the record from here on.
    claimed.reset();
    context.conversions.submit(task_id, std::move(job));
    return StartedConversion{task_id, output_path};
  } catch (...) {
    give_back();
    throw;
  }
}

std::optional<double> probe_duration(ConversionQueue& conversions, const std::string& ffprobe_path,
                                     const std::string& video_path) {
  std::optional<double> duration;
  conversions.run_beside([&](ConversionControl& control) {
    duration = get_video_duration(ffprobe_path, video_path, control);
  });
  return duration;
}

double stretch_length(const ConversionRequest& request, double duration) {
  // With start 3, end 20 and a 10-second video the length is 10 - 3 = 7; with no end given it is
  // also 7. A NaN duration fails the comparison, so a given end is used as it stands.
  const double end = request.end_time.value_or(duration);
  return (duration < end ? duration : end) - request.start_time;
}

std::optional<std::string> best_mode_optimiser(const std::string& gifsicle_path,
                                               GifQuality quality) {
  // Other qualities return before the tool is looked for, so a missing gifsicle is logged just for
  // the mode that uses it.
  if (quality != GifQuality::Best) return std::nullopt;
  if (tool_is_present(gifsicle_path)) return gifsicle_path;
  app_logger().warning("gifsicle not found at " + log_value(gifsicle_path) +
                       "; the best quality goes without its optimising pass.");
  return std::nullopt;
}

}  // namespace kalvoro
