#include "service/conversion_worker.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/failure.h"
#include "platform/file_status.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "service/ffmpeg_progress.h"
#include "service/gif_check.h"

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
  std::string text = drop_invalid_utf8(result.std_err);
  if (result.std_err_dropped > 0) {
    text = "[the first " + std::to_string(result.std_err_dropped) +
           " bytes are left out; the last ones follow]\n" + text;
  }
  return text.empty() ? "N/A" : text;
}

class NoControl : public ConversionControl {
 public:
  bool child_started(ChildHandle) override { return true; }
  void child_ended(ChildHandle) override {}
  StopReason stop_reason() const override { return StopReason::None; }
  void owns_file(const std::string&) override {}
  void progress(double) override {}
};

struct Run {
  TaskTable& tasks_db;
  const std::string& task_id;
  const ConversionJob& job;
  ConversionControl& control;
  bool output_is_ours = false;  // the GIF at the output path was created by this task's ffmpeg

  void remove_our_output() const {
    if (output_is_ours) remove_file_quietly(job.output_path);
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

  // Runs ffmpeg; false when the conversion stopped on the way (cancelled or abandoned).
  bool run_ffmpeg() {
    if (control.stop_reason() != StopReason::None) return false;
    // A file already there (kept on purpose with overwrite) is not ours to remove.
    output_is_ours = entry_kind(job.output_path) == EntryKind::None;
    if (output_is_ours) control.owns_file(job.output_path);
    const std::vector<std::string> args = build_ffmpeg_args(job);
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
        control.progress(std::clamp(*time / job.conversion_duration, 0.0, 1.0));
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
    if (control.stop_reason() != StopReason::None) return false;

    if (result.launch == ProcessResult::Launch::NotFound) {
      throw ProgramNotFoundError(result.launch_error);
    }
    if (result.launch == ProcessResult::Launch::CannotStart) {
      throw ProgramStartError(result.launch_error);
    }
    if (result.exit_status != 0) {
      app_logger().error("Conversion failed for task " + task_id +
                         " due to FFmpeg error (exit code " + std::to_string(result.exit_status) +
                         ").\nFFmpeg Command: " + join_arguments(args) + "\nFFmpeg stderr:\n" +
                         logged_error_output(result));
      fail(conversion_error_message("FFmpeg"));
      return true;
    }
    // ffmpeg ends well without writing a frame when the start lies within the last frame.
    const std::string why = why_not_a_gif(utf8_path(job.output_path));
    if (!why.empty()) {
      app_logger().error("Conversion failed for task " + task_id + ": ffmpeg ended without error " +
                         "but " + why + " (" + job.output_path + ").\nFFmpeg Command: " +
                         join_arguments(args) + "\nFFmpeg stderr:\n" + logged_error_output(result));
      fail(NO_GIF_MESSAGE);
      return true;
    }
    if (tasks_db.finish_with_success(task_id, job.output_path)) {
      app_logger().info("Task " + task_id + " completed successfully. Output: " + job.output_path);
    }
    return true;
  }

  // The general failure path; call only inside a catch block.
  void fail_with_kind(const std::string& kind) const {
    const std::string message = conversion_error_message(kind);
    try {
      app_logger().error("Conversion failed for task " + task_id + ". Input: " + job.input_path,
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
    app_logger().warning("Could not clean up input file " + input_path + ": " + error.message());
  }
}

void conversion_worker_thread(TaskTable& tasks_db, const std::string& task_id,
                              const ConversionJob& job, ConversionControl& control) {
  Run run{tasks_db, task_id, job, control};
  // Nothing may leave a worker thread: every failure ends here.
  try {
    try {
      if (!run.run_ffmpeg()) {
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
