#include "conversion/conversion_worker.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "conversion/best_quality.h"
#include "conversion/controlled_child.h"
#include "conversion/ffmpeg_progress.h"
#include "conversion/gif_layout.h"
#include "conversion/gif_output.h"
#include "conversion/pass_plan.h"
#include "conversion/size_cap.h"
#include "conversion/size_estimate.h"
#include "platform/core_count.h"
#include "platform/failure.h"
#include "platform/file_status.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;

// A child that could not be started, for the general failure path.
class ChildNotStarted : public std::runtime_error {
 public:
  explicit ChildNotStarted(const ProcessResult& result)
      : std::runtime_error(result.launch_error), user_message_(launch_failure_message(result)) {}
  const std::string& user_message() const { return user_message_; }

 private:
  std::string user_message_;
};

void throw_when_not_started(const ProcessResult& result) {
  if (result.launch != ProcessResult::Launch::Started) throw ChildNotStarted(result);
}

// ffmpeg's error output as logged: valid UTF-8, with a note when its start was dropped.
std::string logged_error_output(const ProcessResult& result) {
  std::string text = log_lines(drop_invalid_utf8(without_timestamp_lines(result.std_err)));
  if (result.std_err_dropped > 0) {
    text = "[the first " + std::to_string(result.std_err_dropped) +
           " bytes are left out; the last ones follow]\n" + text;
  }
  return text.empty() ? "N/A" : text;
}

// Passes everything on to the whole conversion's control, the progress as the part from..to.
class ProgressSpan : public ForwardingControl {
 public:
  ProgressSpan(ConversionControl& whole, double from, double to)
      : ForwardingControl(whole), from_(from), to_(to) {}
  void progress(double fraction) override { whole_.progress(from_ + (to_ - from_) * fraction); }

 private:
  const double from_;
  const double to_;
};

ConversionJob writing_to(const ConversionJob& job, const std::string& path) {
  ConversionJob written = job;
  written.output_path = path;
  return written;
}

struct Run {
  TaskTable& tasks_db;
  const std::string& task_id;
  const ConversionJob& job;
  ConversionControl& control;
  GifOutput output{job.output_path, job.unnumbered_name};
  // The job as every pass runs it: into the output's temporary file.
  const ConversionJob written = writing_to(job, output.temporary_path());
  std::optional<std::optional<FrameSize>> probed_size{};  // the source's, once probed

  enum class PassEnd {
    Wrote,    // a GIF holding an image is in the temporary file
    Failed,   // the task has been failed (and logged)
    Stopped,  // the conversion was cancelled or abandoned
  };

  // ---- The output file's life ----

  // Converts the job; false when the conversion stopped on the way (cancelled or abandoned).
  bool convert() {
    if (control.stop_reason() != StopReason::None) return false;
    const PassEnd end = job.max_bytes ? convert_within_cap(*job.max_bytes)
                                      : run_pass(written, 0.0, 1.0);
    if (end == PassEnd::Wrote) put_gif_in_place();
    return end != PassEnd::Stopped;
  }

  void put_gif_in_place() {
    const std::string claimed = output.path();
    if (const std::error_code error = output.place(control)) {
      app_logger().error("Conversion failed for task " + task_id +
                         ": the GIF could not be put at " + log_value(output.path()) + ": " +
                         error.message());
      fail(cause_message(cause_of(error), "Internal"));
      return;
    }
    if (output.path() != claimed) {
      app_logger().warning("Task " + task_id + ": " + log_value(claimed) +
                           " was made by another program meanwhile; the GIF goes to " +
                           log_value(output.path()) + ".");
    }
    if (tasks_db.finish_with_success(task_id, output.path())) {
      app_logger().info("Task " + task_id + " completed successfully. Output: " +
                        log_value(output.path()));
    }
  }

  // ---- One pass ----

  // One pass of pass_job, its progress told as the part from..to of the whole conversion.
  // Throws ChildNotStarted when a child cannot be started.
  PassEnd run_pass(const ConversionJob& pass_job, double from, double to) {
    if (control.stop_reason() != StopReason::None) return PassEnd::Stopped;
    if (pass_job.quality == GifQuality::Best) return run_best_pass(pass_job, from, to);
    return run_ffmpeg_pass(pass_job, from, to);
  }

  // The children of a standard or high pass, one after the other.
  PassEnd run_ffmpeg_pass(const ConversionJob& pass_job, double from, double to) {
    std::optional<FrameSize> source;
    if (pass_job.quality == GifQuality::High) {
      const std::variant<std::optional<FrameSize>, PassEnd> probed = source_size();
      if (const PassEnd* end = std::get_if<PassEnd>(&probed)) return *end;
      source = std::get<std::optional<FrameSize>>(probed);
    }
    const PassPlan plan = plan_pass(pass_job, source, HIGH_ONE_PASS_MOST_PIXELS);
    if (!plan.palette_path.empty()) control.owns_file(plan.palette_path);
    const std::chrono::milliseconds time_limit = child_time_limit(
        pass_job.start_time, pass_job.conversion_duration, pass_job.fps, pass_job.width);
    PassEnd end = PassEnd::Wrote;
    ChildOutcome outcome;
    double done = from;
    for (const PassChild& child : plan.children) {
      const double child_to = done + (to - from) * child.share;
      outcome = run_ffmpeg(child, time_limit, done, child_to);
      done = child_to;
      if (outcome.refused || control.stop_reason() != StopReason::None) {
        end = PassEnd::Stopped;
      } else {
        throw_when_not_started(outcome.result);
        if (outcome.result.exit_status != 0) end = child_failed(child.args, outcome.result);
      }
      if (end != PassEnd::Wrote) break;
    }
    if (!plan.palette_path.empty()) {
      std::error_code ignored;
      fs::remove(utf8_path(plan.palette_path), ignored);
    }
    if (end != PassEnd::Wrote) return end;
    return gif_written(join_arguments(plan.children.back().args), outcome.result);
  }

  // Runs one ffmpeg child of a pass, its progress told as the part from..to of the whole
  // conversion.
  ChildOutcome run_ffmpeg(const PassChild& pass_child, std::chrono::milliseconds time_limit,
                          double from, double to) {
    ProgressReader progress;
    std::optional<double> written_time;
    // Reading every frame before drawing one takes as long again as the palette's colours
    // need, which nothing tells before it: the time left waits for the drawing.
    const bool reads_first = pass_child.read_share > 0;
    control.pace_changes(!reads_first);
    return run_controlled_child(pass_child.args, control, time_limit, [&](std::string_view piece) {
      if (std::optional<double> time = progress.feed(piece)) {
        if (reads_first && !written_time) control.pace_changes(true);
        written_time = time;
      }
      if (!(job.conversion_duration > 0)) return;
      const auto part = [this](std::optional<double> time) {
        return time ? std::clamp(*time / job.conversion_duration, 0.0, 1.0) : 0.0;
      };
      const double done = pass_child.read_share * part(progress.decoded_time()) +
                          (1 - pass_child.read_share) * part(written_time);
      if (done > 0) control.progress(from + (to - from) * done);
    });
  }

  // The source's frame size: what the request's probe found, else probed once; nothing when it
  // cannot be read (logged). A probe stopped with the conversion, or past its time limit as any
  // child of it, ends the pass.
  std::variant<std::optional<FrameSize>, PassEnd> source_size() {
    if (job.source) return job.source->shown;
    if (probed_size) return *probed_size;
    const VideoProbe probe = probe_source_video(job.ffprobe_path, job.input_path, control);
    if (control.stop_reason() != StopReason::None) return PassEnd::Stopped;
    const std::vector<std::string> args = video_probe_args(job.ffprobe_path, job.input_path);
    if (probe.result.timed_out) return child_failed(args, probe.result);
    std::optional<FrameSize> size;
    if (probe.kind == VideoProbe::Kind::Video) size = probe.video.shown;
    if (!size) {
      app_logger().warning("Could not read the frame size of " + log_value(job.input_path) +
                           " for task " + task_id + " (" + log_value(join_arguments(args)) + ": " +
                           (probe.result.launch_error.empty() ? logged_error_output(probe.result)
                                                              : log_value(probe.result.launch_error)) +
                           "); it is drawn in one pass.");
    }
    probed_size = size;
    return size;
  }

  // The best mode's plan for the pass, its children in parallel.
  PassEnd run_best_pass(const ConversionJob& pass_job, double from, double to) {
    BestQualityJob best{pass_job.ffmpeg_path,
                        pass_job.gifsicle_path,
                        pass_job.input_path,
                        pass_job.start_time,
                        pass_job.end_time,
                        pass_job.conversion_duration,
                        pass_job.fps,
                        pass_job.width,
                        pass_job.output_path,
                        pass_job.input_path + ".best",
                        static_cast<int>(usable_core_count()),
                        pass_job.source,
                        pass_job.level};
    // Owned before the plan owns what it makes there: the record of leftovers then lists the
    // folder alone.
    control.owns_file(best.work_folder);
    ProgressSpan span(control, from, to);
    const BestRunOutcome outcome = run_best_plan(build_best_plan(best), span);
    switch (outcome.kind) {
      case BestRunOutcome::Kind::Stopped:
        return PassEnd::Stopped;
      case BestRunOutcome::Kind::ChildFailed:
        throw_when_not_started(outcome.child_result);
        return child_failed(outcome.child_args, outcome.child_result);
      case BestRunOutcome::Kind::FileFailed:
        app_logger().error("Conversion failed for task " + task_id + ": " +
                           log_value(outcome.error));
        fail(conversion_error_message("Internal"));
        return PassEnd::Failed;
      case BestRunOutcome::Kind::NoFrames:
        return no_gif("no frame was decoded", join_arguments(outcome.child_args),
                      outcome.child_result);
      case BestRunOutcome::Kind::Done:
        for (const std::string& note : outcome.notes) {
          app_logger().warning("Task " + task_id + ": " + log_value(note));
        }
        break;
    }
    return gif_written("the best quality plan", ProcessResult{});
  }

  // A child may end well without writing a frame: when the start lies within the last frame,
  // or when it could not write and still exits with 0 (ffmpeg on a full disk).
  PassEnd gif_written(const std::string& command, const ProcessResult& result) const {
    const std::string why = why_not_a_gif(utf8_path(output.temporary_path()));
    if (why.empty()) return PassEnd::Wrote;
    return no_gif(why + " (" + log_value(output.temporary_path()) + ")", command, result);
  }

  // ---- The size cap's passes ----

  // The largest width (then frame rate) the estimate says fits, converted, and a smaller one
  // again while the GIF is still too large.
  PassEnd convert_within_cap(std::uint64_t cap) {
    constexpr int MOST_PASSES = 3;
    // Progress: the estimate, then each pass a part of what is left, so that it never goes back.
    // The first pass is expected to fit: the time left is told as if it were the last, and the
    // bar does not jump to the end from far below when it is.
    constexpr double ESTIMATED = 0.05;
    constexpr double PASS_ENDS[MOST_PASSES] = {0.95, 0.99, 1.0};
    const std::variant<GifScale, PassEnd> first = scale_within(cap);
    if (const PassEnd* end = std::get_if<PassEnd>(&first)) return *end;
    control.progress(ESTIMATED);
    GifScale scale = std::get<GifScale>(first);
    double from = ESTIMATED;
    for (int pass = 0; pass < MOST_PASSES; ++pass) {
      ConversionJob pass_job = written;
      pass_job.width = whole_number(scale.width);
      pass_job.fps = whole_number(scale.fps);
      if (scale.level) pass_job.level = *scale.level;
      const PassEnd end = run_pass(pass_job, from, PASS_ENDS[pass]);
      if (end != PassEnd::Wrote) return end;
      from = PASS_ENDS[pass];
      const std::optional<std::uint64_t> size = written_size();
      if (!size) return PassEnd::Failed;
      const std::string drawn =
          " bytes at width " + pass_job.width.text + " and " + pass_job.fps.text + " fps" +
          (scale.level ? " at level " + std::to_string(*scale.level) : "");
      if (*size <= cap) {
        app_logger().info("Task " + task_id + " fits within " + std::to_string(cap) + drawn +
                          " (" + std::to_string(*size) + " bytes).");
        return PassEnd::Wrote;
      }
      app_logger().info("Task " + task_id + " gave " + std::to_string(*size) + drawn +
                        ", over its cap of " + std::to_string(cap) + " bytes.");
      std::optional<GifScale> smaller = step_down(scale, *size, cap);
      if (!smaller) break;
      scale = *smaller;
    }
    fail(TOO_LARGE_MESSAGE);
    return PassEnd::Failed;
  }

  // The scale of the first capped pass, from the estimate; or how the estimate ended.
  std::variant<GifScale, PassEnd> scale_within(std::uint64_t cap) {
    const GifScale requested{job.width.value, job.fps.value,
                             job.quality == GifQuality::Best ? std::optional<int>(job.level)
                                                             : std::nullopt};
    EstimateJob estimate_job{job.ffmpeg_path, job.ffprobe_path, job.input_path, job.start_time,
                             job.conversion_duration, job.fps, job.width, job.quality,
                             job.gifsicle_path,
                             (fs::temp_directory_path() / ("kalvoro-" + task_id + "-estimate"))
                                 .string(),
                             job.source,
                             job.level};
    control.owns_file(estimate_job.work_folder);  // before its samples, as for the best plan
    std::variant<SizeEstimate, EstimateFailure> estimate = estimate_gif_size(estimate_job, control);
    if (auto* failure = std::get_if<EstimateFailure>(&estimate)) {
      if (failure->stopped) return PassEnd::Stopped;
      app_logger().error("Conversion failed for task " + task_id +
                         ": its size could not be estimated: " +
                         (failure->error.empty() ? "a sample failed" : log_value(failure->error)) +
                         (failure->args.empty() ? "" : "\nFFmpeg Command: " + log_value(join_arguments(failure->args)) +
                                                       "\nFFmpeg stderr:\n" + logged_error_output(failure->result)));
      fail(failed_child_message(failure->result));
      return PassEnd::Failed;
    }
    if (requested.width <= 0 || requested.fps <= 0) return requested;
    return fit_to_cap(requested, std::get<SizeEstimate>(estimate).bytes, cap);
  }

  // The size of the GIF the pass wrote; nothing when it cannot be read (the task failed).
  std::optional<std::uint64_t> written_size() const {
    std::error_code error;
    const std::uint64_t size = fs::file_size(utf8_path(output.temporary_path()), error);
    if (!error) return size;
    app_logger().error("Conversion failed for task " + task_id + ": the size of " +
                       log_value(output.temporary_path()) + " cannot be read: " +
                       error.message());
    fail(cause_message(cause_of(error), "Internal"));
    return std::nullopt;
  }

  // ---- The failure paths ----

  void fail(const std::string& message) const {
    tasks_db.finish_with_failure(task_id, message);
    output.discard();
  }

  void cancelled() const {
    if (tasks_db.finish_with_failure(task_id, CANCELLED_MESSAGE)) {
      app_logger().info("Task " + task_id + " cancelled by the user.");
    }
    output.discard();
  }

  PassEnd child_failed(const std::vector<std::string>& args, const ProcessResult& result) const {
    app_logger().error("Conversion failed for task " + task_id +
                       " due to FFmpeg error (exit code " + std::to_string(result.exit_status) +
                       ").\nFFmpeg Command: " + log_value(join_arguments(args)) +
                       "\nFFmpeg stderr:\n" + logged_error_output(result));
    fail(failed_child_message(result));
    return PassEnd::Failed;
  }

  // What the child said names the cause when it could not write; else the stretch gave no frame.
  PassEnd no_gif(const std::string& why, const std::string& command,
                 const ProcessResult& result) const {
    app_logger().error("Conversion failed for task " + task_id + ": ffmpeg ended without error " +
                       "but " + why + ".\nFFmpeg Command: " + log_value(command) +
                       "\nFFmpeg stderr:\n" + logged_error_output(result));
    const FailureCause cause = cause_in_error_output(result.std_err);
    fail(cause == FailureCause::Unknown ? NO_GIF_MESSAGE : cause_message(cause, ""));
    return PassEnd::Failed;
  }

  // The general failure path; call only inside a catch block.
  void fail_in_general(const std::string& message) const {
    try {
      app_logger().error("Conversion failed for task " + task_id + ". Input: " +
                             log_value(job.input_path),
                         current_failure());
    } catch (...) {
      // A log that cannot be written must not leave the task unfinished.
    }
    fail(message);
  }
};

}  // namespace

void remove_input_copy(const std::string& input_path) {
  const fs::path path = utf8_path(input_path);
  if (!entry_stands(path)) return;
  std::error_code error;
  if (!fs::remove(path, error) && error) {
    app_logger().warning("Could not clean up input file " + log_value(input_path) + ": " +
                         error.message());
  }
}

void conversion_worker_thread(TaskTable& tasks_db, const std::string& task_id,
                              const ConversionJob& job, ConversionControl& control) {
  // Nothing may leave a worker thread: every failure ends here.
  try {
    Run run{tasks_db, task_id, job, control};
    try {
      if (!run.convert()) {
        // Abandoned: whoever abandons stops the children and removes the files.
        if (control.stop_reason() == StopReason::Abandoned) return;
        run.cancelled();
      }
    } catch (const ChildNotStarted& e) {
      run.fail_in_general(e.user_message());
    } catch (...) {
      run.fail_in_general(conversion_error_message("Internal"));
    }
  } catch (...) {
  }
  try {
    remove_input_copy(job.input_path);
  } catch (...) {
  }
}

void conversion_worker_thread(TaskTable& tasks_db, const std::string& task_id,
                              const ConversionJob& job) {
  NoControl nobody;
  conversion_worker_thread(tasks_db, task_id, job, nobody);
}

}  // namespace kalvoro
