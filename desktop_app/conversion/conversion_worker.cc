#include "conversion/conversion_worker.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <variant>

#include "conversion/best_quality.h"
#include "conversion/ffmpeg_progress.h"
#include "conversion/gif_layout.h"
#include "conversion/size_cap.h"
#include "conversion/size_estimate.h"
#include "platform/failure.h"
#include "platform/file_status.h"
#include "platform/log.h"
#include "platform/path_rules.h"
#include "platform/utf8.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;

// Kinds named in the user message of the general failure path:
//   NotFound    no ffmpeg program at its path (any more)
//   Permission  the program exists but cannot be started (a directory, not executable, not a
//               program)
//   Thread      no thread could be made to run the conversion (the queue's)
//   Internal    anything else that went wrong in the worker
class ProgramNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void remove_file_quietly(const std::string& path) {
  std::error_code ignored;
  fs::remove(utf8_path(path), ignored);
}

// ffmpeg's error output as logged: valid UTF-8, with a note when its start was dropped.
std::string logged_error_output(const ProcessResult& result) {
  std::string text = log_lines(drop_invalid_utf8(result.std_err));
  if (result.std_err_dropped > 0) {
    text = "[the first " + std::to_string(result.std_err_dropped) +
           " bytes are left out; the last ones follow]\n" + text;
  }
  return text.empty() ? "N/A" : text;
}

// Passes everything on to the whole conversion's control, the progress as the part from..to.
class ProgressSpan : public ConversionControl {
 public:
  ProgressSpan(ConversionControl& whole, double from, double to)
      : whole_(whole), from_(from), to_(to) {}
  bool child_started(ChildHandle child) override { return whole_.child_started(child); }
  void child_ended(ChildHandle child) override { whole_.child_ended(child); }
  StopReason stop_reason() const override { return whole_.stop_reason(); }
  void owns_file(const std::string& path) override { whole_.owns_file(path); }
  void keeps_aside(const std::string& aside, const std::string& original) override {
    whole_.keeps_aside(aside, original);
  }
  void progress(double fraction) override { whole_.progress(from_ + (to_ - from_) * fraction); }

 private:
  ConversionControl& whole_;
  const double from_;
  const double to_;
};

struct Run {
  TaskTable& tasks_db;
  const std::string& task_id;
  const ConversionJob& job;
  ConversionControl& control;
  bool output_is_ours = false;  // the GIF at the output path was created by this task's ffmpeg
  std::string aside_path{};     // where the file that stood at the output path waits meanwhile

  // ffmpeg empties its output as it starts, so a file to be replaced (overwrite) is moved aside
  // first: a failed or cancelled conversion gives it back instead of leaving a broken GIF.
  void set_aside_existing_file() {
    if (entry_kind(job.output_path) != EntryKind::RegularFile) return;
    const std::string aside = join_path(parent_path(job.output_path),
                                        "." + base_name(job.output_path) + "." + task_id + ".kept");
    std::error_code error;
    fs::rename(utf8_path(job.output_path), utf8_path(aside), error);
    if (error) {
      app_logger().warning("Could not move " + log_value(job.output_path) + " aside for task " +
                           task_id + ": " + error.message());
      return;
    }
    aside_path = aside;
    control.keeps_aside(aside_path, job.output_path);
  }

  void remove_our_output() const {
    if (output_is_ours) remove_file_quietly(job.output_path);
    if (aside_path.empty()) return;
    std::error_code error;
    fs::rename(utf8_path(aside_path), utf8_path(job.output_path), error);
    if (error) {
      app_logger().warning("Could not put " + log_value(job.output_path) + " back from " +
                           log_value(aside_path) + ": " + error.message());
    }
  }

  void fail(const std::string& message) const {
    tasks_db.finish_with_failure(task_id, message);
    remove_our_output();
  }

  void cancelled() const {
    if (tasks_db.finish_with_failure(task_id, CANCELLED_MESSAGE)) {
      app_logger().info("Task " + task_id + " cancelled by the user.");
    }
    remove_our_output();
  }

  enum class PassEnd { Wrote, Failed, Stopped };

  // One pass of the job at its scale, its progress told as the part from..to of the whole
  // conversion: Wrote when a GIF holding an image is at the output path; Failed when the task
  // has been failed (and logged); Stopped when the conversion was cancelled or abandoned.
  // Throws when ffmpeg cannot be started.
  PassEnd run_pass(const ConversionJob& pass_job, double from, double to) {
    if (control.stop_reason() != StopReason::None) return PassEnd::Stopped;
    if (pass_job.quality == GifQuality::Best) return run_best_pass(pass_job, from, to);
    const std::vector<std::string> args = build_ffmpeg_args(pass_job);
    ProgressReader progress;
    RunOptions options;
    std::optional<ChildHandle> child;
    options.on_started = [&](ChildHandle started) {
      child = started;
      if (!control.child_started(started)) kill_child(started);
    };
    options.on_error_output = [&](std::string_view piece) {
      const std::optional<double> time = progress.feed(piece);
      if (time && job.conversion_duration > 0) {
        const double done = std::clamp(*time / job.conversion_duration, 0.0, 1.0);
        control.progress(from + (to - from) * done);
      }
    };
    ProcessResult result;
    try {
      result = run_process(args, options);
    } catch (...) {
      if (child) control.child_ended(*child);
      throw;
    }
    if (child) control.child_ended(*child);
    if (control.stop_reason() != StopReason::None) return PassEnd::Stopped;
    throw_when_not_started(result);
    if (result.exit_status != 0) return child_failed(args, result);
    return gif_written(join_arguments(args), logged_error_output(result));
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
                        static_cast<int>(std::max(1U, std::thread::hardware_concurrency()))};
    ProgressSpan span(control, from, to);
    const BestRunOutcome outcome = run_best_plan(build_best_plan(best), span);
    switch (outcome.kind) {
      case BestRunOutcome::Kind::Stopped:
        return PassEnd::Stopped;
      case BestRunOutcome::Kind::ChildFailed:
        throw_when_not_started(outcome.child_result);
        return child_failed(outcome.child_args, outcome.child_result);
      case BestRunOutcome::Kind::FileFailed:
        app_logger().error("Conversion failed for task " + task_id + ": " + log_value(outcome.error));
        fail(conversion_error_message("Internal"));
        return PassEnd::Failed;
      case BestRunOutcome::Kind::NoFrames:
        return no_gif("no frame was decoded", join_arguments(outcome.child_args),
                      logged_error_output(outcome.child_result));
      case BestRunOutcome::Kind::Done:
        break;
    }
    return gif_written("the best quality plan", "N/A");
  }

  static void throw_when_not_started(const ProcessResult& result) {
    if (result.launch == ProcessResult::Launch::NotFound) {
      throw ProgramNotFoundError(result.launch_error);
    }
    if (result.launch == ProcessResult::Launch::CannotStart) {
      throw ProgramStartError(result.launch_error);
    }
  }

  PassEnd child_failed(const std::vector<std::string>& args, const ProcessResult& result) const {
    app_logger().error("Conversion failed for task " + task_id +
                       " due to FFmpeg error (exit code " + std::to_string(result.exit_status) +
                       ").\nFFmpeg Command: " + log_value(join_arguments(args)) +
                       "\nFFmpeg stderr:\n" + logged_error_output(result));
    fail(conversion_error_message("FFmpeg"));
    return PassEnd::Failed;
  }

  // A child may end well without writing a frame: when the start lies within the last frame.
  PassEnd gif_written(const std::string& command, const std::string& error_output) const {
    const std::string why = why_not_a_gif(utf8_path(job.output_path));
    if (why.empty()) return PassEnd::Wrote;
    return no_gif(why + " (" + log_value(job.output_path) + ")", command, error_output);
  }

  PassEnd no_gif(const std::string& why, const std::string& command,
                 const std::string& error_output) const {
    app_logger().error("Conversion failed for task " + task_id + ": ffmpeg ended without error " +
                       "but " + why + ".\nFFmpeg Command: " + log_value(command) +
                       "\nFFmpeg stderr:\n" + error_output);
    fail(NO_GIF_MESSAGE);
    return PassEnd::Failed;
  }

  void succeed() const {
    if (tasks_db.finish_with_success(task_id, job.output_path)) {
      app_logger().info("Task " + task_id + " completed successfully. Output: " +
                        log_value(job.output_path));
    }
    if (!aside_path.empty()) remove_file_quietly(aside_path);
  }

  // Converts the job; false when the conversion stopped on the way (cancelled or abandoned).
  bool convert() {
    if (control.stop_reason() != StopReason::None) return false;
    set_aside_existing_file();
    // Anything still there (a folder) is not ours to remove.
    output_is_ours = entry_kind(job.output_path) == EntryKind::None;
    if (output_is_ours) control.owns_file(job.output_path);
    if (job.max_bytes) return convert_within_cap(*job.max_bytes);
    const PassEnd end = run_pass(job, 0.0, 1.0);
    if (end == PassEnd::Wrote) succeed();
    return end != PassEnd::Stopped;
  }

  // The size cap: the largest width (then frame rate) the estimate says fits, converted, and a
  // smaller one again while the GIF is still too large.
  bool convert_within_cap(std::uint64_t cap) {
    constexpr int MOST_PASSES = 3;
    // Progress: the estimate, then each pass a part of what is left, so that it never goes back.
    constexpr double ESTIMATED = 0.05;
    constexpr double PASS_ENDS[MOST_PASSES] = {0.8, 0.95, 1.0};
    const GifScale requested{std::atoll(job.width.c_str()), std::atoll(job.fps.c_str())};
    EstimateJob estimate_job{job.ffmpeg_path, job.ffprobe_path, job.input_path, job.start_time,
                             job.conversion_duration, job.fps, job.width, job.quality,
                             job.gifsicle_path,
                             (fs::temp_directory_path() / ("kalvoro-" + task_id + "-estimate"))
                                 .string()};
    std::variant<SizeEstimate, EstimateFailure> estimate = estimate_gif_size(estimate_job, control);
    if (auto* failure = std::get_if<EstimateFailure>(&estimate)) {
      if (failure->stopped) return false;
      app_logger().error("Conversion failed for task " + task_id +
                         ": its size could not be estimated: " +
                         (failure->error.empty() ? "a sample failed" : log_value(failure->error)) +
                         (failure->args.empty() ? "" : "\nFFmpeg Command: " + log_value(join_arguments(failure->args)) +
                                                       "\nFFmpeg stderr:\n" + logged_error_output(failure->result)));
      fail(conversion_error_message("FFmpeg"));
      return true;
    }
    control.progress(ESTIMATED);
    GifScale scale = requested.width > 0 && requested.fps > 0
                         ? fit_to_cap(requested, std::get<SizeEstimate>(estimate).bytes, cap)
                         : requested;
    double from = ESTIMATED;
    for (int pass = 0; pass < MOST_PASSES; ++pass) {
      ConversionJob pass_job = job;
      pass_job.width = std::to_string(scale.width);
      pass_job.fps = std::to_string(scale.fps);
      const PassEnd end = run_pass(pass_job, from, PASS_ENDS[pass]);
      if (end != PassEnd::Wrote) return end != PassEnd::Stopped;
      from = PASS_ENDS[pass];
      std::error_code error;
      const std::uint64_t size = fs::file_size(utf8_path(job.output_path), error);
      if (!error && size <= cap) {
        app_logger().info("Task " + task_id + " fits within " + std::to_string(cap) +
                          " bytes at width " + pass_job.width + " and " + pass_job.fps +
                          " fps (" + std::to_string(size) + " bytes).");
        succeed();
        return true;
      }
      app_logger().info("Task " + task_id + " gave " + std::to_string(size) + " bytes at width " +
                        pass_job.width + " and " + pass_job.fps + " fps, over its cap of " +
                        std::to_string(cap) + " bytes.");
      std::optional<GifScale> smaller = step_down(scale, size, cap);
      if (!smaller) break;
      scale = *smaller;
    }
    fail(TOO_LARGE_MESSAGE);
    return true;
  }

  // The general failure path; call only inside a catch block.
  void fail_with_kind(const std::string& kind) const {
    const std::string message = conversion_error_message(kind);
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

std::string conversion_error_message(const std::string& kind) {
  return "変換エラー (" + kind + ")。詳細はログファイルを確認してください。";
}

void remove_input_copy(const std::string& input_path) {
  const fs::path path = utf8_path(input_path);
  std::error_code error;
  if (!fs::exists(fs::symlink_status(path, error))) return;
  if (!fs::remove(path, error) && error) {
    app_logger().warning("Could not clean up input file " + log_value(input_path) + ": " +
                         error.message());
  }
}

void conversion_worker_thread(TaskTable& tasks_db, const std::string& task_id,
                              const ConversionJob& job, ConversionControl& control) {
  Run run{tasks_db, task_id, job, control};
  // Nothing may leave a worker thread: every failure ends here.
  try {
    try {
      if (!run.convert()) {
        // Abandoned: whoever abandons stops the children and removes the files.
        if (control.stop_reason() == StopReason::Abandoned) return;
        run.cancelled();
      }
    } catch (const ProgramNotFoundError&) {
      run.fail_with_kind("NotFound");
    } catch (const ProgramStartError&) {
      run.fail_with_kind("Permission");
    } catch (...) {
      run.fail_with_kind("Internal");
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
