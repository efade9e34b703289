#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "conversion/best_level.h"
#include "conversion/conversion_control.h"
#include "conversion/gif_join.h"
#include "conversion/video_probe.h"
#include "conversion/whole_number.h"
#include "platform/process.h"

namespace kalvoro {

// The "best" quality mode: the stretch is decoded once into a lossless store of its frames, one
// palette is made for the whole stretch from sampled frames, time segments are drawn with it in
// parallel, each segment is optimised by gifsicle (when there is one; lossless at the highest
// level, lossy below it), and the segments are joined. The GIF shows the frames the other modes
// give for the same job, each for as long; identical frames in a row may be merged into one that
// lasts as long as they did.
struct BestQualityJob {
  std::string ffmpeg_path;
  std::optional<std::string> gifsicle_path;  // none: the segments are joined as ffmpeg drew them
  std::string input_path;
  double start_time;               // seconds
  std::optional<double> end_time;  // seconds; absent: to the end of the video
  double stretch_seconds;          // the length of the stretch (the conversion duration)
  WholeNumber fps;                 // as the other modes take it
  WholeNumber width;               // pixels, likewise
  std::string output_path;         // the GIF to write
  std::string work_folder;         // for this plan's temporary files alone; made when missing
  int parallel_children;           // how many children may run at once, at least 1
  std::optional<SourceVideo> source = std::nullopt;  // what the probe found of the picture
  int level = DEFAULT_BEST_LEVEL;  // LOWEST_BEST_LEVEL..HIGHEST_BEST_LEVEL (best_level.h)
};

// One child of a stage.
struct PlannedChild {
  std::vector<std::string> args;
  // The part of the whole conversion this child stands for; the shares of all children and
  // the join add up to 1.
  double share = 0;
  // The "time=" of its statistics lines runs from progress_from to progress_to seconds while it
  // works; when the two are equal it tells nothing before its end.
  double progress_from = 0;
  double progress_to = 0;
  // When set, the child is skipped if this file is empty at the stage's start (its segment
  // holds no frame because the stretch had fewer frames than its length promised).
  std::string skip_when_empty;
  // The child that decodes the stretch: when it ends well having written no frame, the run
  // ends as NoFrames.
  bool decodes_the_stretch = false;
};

// Children that may run at once; a stage starts when the one before it has ended well.
struct PlannedStage {
  std::vector<PlannedChild> children;
  // Files that no later stage reads, removed once this stage has ended well.
  std::vector<std::string> then_remove;
};

struct BestPlan {
  std::vector<PlannedStage> stages;
  // The longest any one child may run: each does at most the whole job's work.
  std::chrono::milliseconds time_limit{0};
  // The segment GIFs the stages leave, in order; they are joined into output_path once every
  // stage is done (see join_gif_segments).
  std::vector<GifSegment> segments;
  int width = 0;  // the GIF's width, which every segment's screen must have; 0: unknown
  std::string output_path;
  std::string work_folder;
  // Every file the stages write, removed when the run ends, whatever its outcome.
  std::vector<std::string> temporary_files;
  double join_share = 0;
};

// The chain that draws a short stretch in one ffmpeg the way this mode draws it at level, with
// a palette of the stretch's own frames: the size estimate's samples.
std::string best_sample_filter_chain(const WholeNumber& fps, const WholeNumber& width, int level);

// gifsicle's optimisation of a sample of the estimate at path, in place, as level optimises.
std::vector<std::string> gifsicle_sample_args(const std::string& gifsicle_path,
                                              const std::string& path, int level);

// The plan for a job: pure, no file is touched.
BestPlan build_best_plan(const BestQualityJob& job);

struct BestRunOutcome {
  enum class Kind {
    Done,         // the GIF is at the output path
    Stopped,      // the control asked to stop (cancelled or abandoned)
    ChildFailed,  // a child could not start or ended with a non-zero status
    FileFailed,   // the work folder, a segment or the output could not be made, read or written
    NoFrames,     // the stretch gave no frame (its start lies within the video's last frame)
  };
  Kind kind = Kind::Done;
  // ChildFailed: the failing child's argument list; NoFrames: the decoding child's.
  std::vector<std::string> child_args;
  ProcessResult child_result;  // ChildFailed, NoFrames: its launch, exit status and output tails
  std::string error;                    // FileFailed: what went wrong
  std::vector<std::string> notes;       // Done: segments the join took in another way, and why
};

// Runs the stages in order, the children of a stage in parallel, then joins the segments.
// Every child is announced to control.child_started (a child it refuses is killed at once) and
// to control.child_ended; control.stop_reason() is looked at before each stage and each child,
// and once a stopped child has ended; progress goes to control.progress, never backwards. At the
// first failing child its running siblings are killed and no later stage runs. The temporary
// files and the work folder (when this run made it) are given to control.owns_file and removed
// at the end (a stage's then_remove once it has ended well); a GIF the join left half-written is
// removed unless a file stood there before it. Writes no log (what the join took another way is
// in the outcome's notes) and touches no task record.
BestRunOutcome run_best_plan(const BestPlan& plan, ConversionControl& control);

}  // namespace kalvoro
