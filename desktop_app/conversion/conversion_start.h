#pragma once

#include <optional>
#include <string>
#include <variant>

#include "conversion/conversion_request.h"
#include "conversion/conversions.h"
#include "conversion/leftovers.h"
#include "conversion/tasks.h"
#include "conversion/video_probe.h"

namespace kalvoro {

// What starting a conversion uses of the program that starts it.
struct ConversionStartContext {
  std::string ffmpeg_path;
  std::string ffprobe_path;
  std::string gifsicle_path;  // may be missing: the best mode then goes without it
  std::string upload_folder;  // where the source's copy goes, made open to this user alone
  std::string output_folder;  // the GIF's folder when the settings name none
  TaskTable& tasks_db;
  Leftovers& leftovers;
  ConversionQueue& conversions;
};

// Why a conversion was not started, in the order the steps find it.
enum class StartRefusal {
  OutputFolderNotWritable,  // the save folder cannot be made, or this user cannot write there
  NoVideo,              // the source holds no moving picture, or ffprobe cannot read it
  OutputNameTaken,      // with overwrite: another conversion writes that name
  NoFreeName,           // without: every numbered name is taken
  NoVideoInformation,   // the probe found no duration
  DurationNotPositive,  // the stretch is empty once cut to the video
};

// A conversion that the queue owns now.
struct StartedConversion {
  std::string task_id;
  std::string output_path;  // as claimed; the worker may number it again
};

// The source's streams, probed where it lies and beside the queue, before anything is copied:
// what they tell (nothing when the probe tells nothing usable), or NoVideo, logged at INFO.
std::variant<std::optional<SourceVideo>, StartRefusal> probe_source(
    ConversionQueue& conversions, const std::string& ffprobe_path, const std::string& path);

// Makes the save folder and checks that this user can write there, probes the source's streams
// (probe_source), copies the source (request.input_path, a regular file) into the upload
// folder, claims the GIF's path, probes the copy and, when the stretch is not empty, inserts the
// "PENDING" record and submits the job. What a refusal leaves is removed. Throws (what it made
// removed) when the upload folder or the copy cannot be made or written, or the probe cannot be
// started (ProgramStartError).
std::variant<StartedConversion, StartRefusal> start_conversion(
    const ConversionStartContext& context, const ConversionRequest& request);

// The video's duration, probed beside the queue so that the end of the program stops the probe.
std::optional<double> probe_duration(ConversionQueue& conversions, const std::string& ffprobe_path,
                                     const std::string& video_path);

// The length of the stretch the request asks of a video of duration seconds: up to the end (or
// to the video's end when that comes first) from the start. NaN is not zero or less.
double stretch_length(const ConversionRequest& request, double duration);

// gifsicle for a best-mode job when it can be run (else a WARNING): without it that mode goes
// on with ffmpeg alone, a little larger.
std::optional<std::string> best_mode_optimiser(const std::string& gifsicle_path,
                                               GifQuality quality);

}  // namespace kalvoro
