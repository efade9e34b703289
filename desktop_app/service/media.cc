#include "service/media.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/decimal_text.h"
#include "platform/failure.h"
#include "platform/output_capture.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "platform/log.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;

// Paths are UTF-8 text everywhere in the program; Windows would read a plain string as ANSI.
fs::path utf8_path(const std::string& path) {
  return fs::path(std::u8string(path.begin(), path.end()));
}

// Adds no quoting, so an argument with a space looks like two; the result suits messages, not a
// shell.
std::string join_arguments(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += args[i];
  }
  return line;
}

// Quoted on one line, control characters escaped, so the log entry keeps its own lines.
std::string quoted(std::string_view text) {
  std::string result = "'";
  for (char c : text) {
    if (c == '\n') {
      result += "\\n";
    } else if (c == '\r') {
      result += "\\r";
    } else if (c == '\t') {
      result += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      // The cast in the test above keeps UTF-8 bytes from 0x80 up out of this branch where char is
      // signed. Byte 0x1b becomes the four characters \x1b, which fit with their terminator.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
      result += escaped;
    } else {
      result += c;
    }
  }
  return result + "'";
}

// Kinds named in the user message of the general failure path:
//   NotFound    no ffmpeg program at its path (any more)
//   Permission  the program exists but cannot be started (a directory, not executable, not a
//               program)
//   Thread      no thread could be made for the worker
//   Internal    anything else that went wrong in the worker
class ProgramNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string user_message(const std::string& kind) {
  return "変換エラー (" + kind + ")。詳細はログファイルを確認してください。";
}

struct RunningConversion {
  std::string input_path;
  std::string output_path;
  std::optional<ChildHandle> child;
};

// The conversions whose ffmpeg may be running, so that the end of the program can stop them.
// Once abandoned, the entries belong to abandon(): their workers only return.
class ConversionRegistry {
 public:
  using Entry = std::list<RunningConversion>::iterator;

  // Nothing once abandoned: the worker must not start ffmpeg.
  std::optional<Entry> enter(const ConversionJob& job) {
    std::lock_guard lock(mutex_);
    if (abandoned_) return std::nullopt;
    return running_.insert(running_.end(), RunningConversion{job.input_path, job.output_path, {}});
  }

  void started(Entry entry, ChildHandle child) {
    std::lock_guard lock(mutex_);
    if (abandoned_) {
      kill_child(child);  // spawned just after abandon() looked
    } else {
      entry->child = child;
    }
  }

  // False once abandoned: the child was killed and the worker must leave everything alone.
  bool leave(Entry entry) {
    std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    running_.erase(entry);
    return true;
  }

  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    for (const RunningConversion& conversion : running_) {
      if (conversion.child) kill_child(*conversion.child);
    }
    std::error_code ignored;
    for (const RunningConversion& conversion : running_) {
      fs::remove(utf8_path(conversion.input_path), ignored);
      // Before its ffmpeg started, a file at the output path is not ours to remove.
      if (conversion.child) fs::remove(utf8_path(conversion.output_path), ignored);
    }
  }

 private:
  std::mutex mutex_;
  bool abandoned_ = false;                // GUARDED_BY(mutex_)
  std::list<RunningConversion> running_;  // GUARDED_BY(mutex_)
};

// Never destroyed: detached workers may still use it while the process ends.
ConversionRegistry& registry() {
  static ConversionRegistry* conversions = new ConversionRegistry;
  return *conversions;
}

void remove_input_copy(const std::string& input_path) {
  const fs::path path = utf8_path(input_path);
  std::error_code error;
  if (!fs::exists(path, error)) return;
  if (!fs::remove(path, error) && error) {
    app_logger().warning("Could not clean up input file " + input_path + ": " + error.message());
  }
}

// Runs ffmpeg and finishes the record. False when the program is ending and the conversion was
// abandoned. *finished is set once the record has its final state.
bool run_conversion(TaskTable& tasks_db, const std::string& task_id, const ConversionJob& job,
                    bool* finished) {
  const std::optional<ConversionRegistry::Entry> entry = registry().enter(job);
  if (!entry) return false;
  const std::vector<std::string> args = build_ffmpeg_args(job);
  ProcessResult result;
  try {
    RunOptions options;
    options.on_started = [&entry](ChildHandle child) { registry().started(*entry, child); };
    result = run_process(args, options);
  } catch (...) {
    if (!registry().leave(*entry)) return false;
    throw;
  }
  if (!registry().leave(*entry)) return false;

  if (result.launch == ProcessResult::Launch::NotFound) {
    throw ProgramNotFoundError(result.launch_error);
  }
  if (result.launch == ProcessResult::Launch::CannotStart) {
    throw ProgramStartError(result.launch_error);
  }
  if (result.exit_status == 0) {
    tasks_db.finish_with_success(task_id, job.output_path);
    *finished = true;
    app_logger().info("Task " + task_id + " completed successfully. Output: " + job.output_path);
    return true;
  }
  std::string std_err = drop_invalid_utf8(result.std_err);
  if (result.std_err_dropped > 0) {
    std_err = "[the first " + std::to_string(result.std_err_dropped) +
              " bytes are left out; the last ones follow]\n" + std_err;
  }
  app_logger().error("Conversion failed for task " + task_id + " due to FFmpeg error (exit code " +
                     std::to_string(result.exit_status) +
                     ").\nFFmpeg Command: " + join_arguments(args) + "\nFFmpeg stderr:\n" +
                     (std_err.empty() ? "N/A" : std_err));
  tasks_db.finish_with_failure(task_id, user_message("FFmpeg"));
  *finished = true;
  return true;
}

// The general failure path; call only inside a catch block.
void fail_conversion(TaskTable& tasks_db, const std::string& task_id, const std::string& input_path,
                     const std::string& kind) {
  const std::string message = user_message(kind);
  try {
    app_logger().error("Conversion failed for task " + task_id + ". Input: " + input_path,
                       current_failure());
  } catch (...) {
    // A log that cannot be written must not leave the task unfinished.
  }
  tasks_db.finish_with_failure(task_id, message);
}

}  // namespace

std::string format_time(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits, as "[-]d[.ddd]e±XX" with at least two exponent digits.
  char buffer[64];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = scientific.find('e');
  int exponent = 0;
  const char* exponent_start = scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0);
  std::from_chars(exponent_start, scientific.data() + scientific.size(), exponent);
  if (exponent < -4 || exponent >= 16) return std::string(scientific);

  const bool negative = scientific.front() == '-';
  std::string digits;
  for (char c : scientific.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  std::string text = negative ? "-" : "";
  if (exponent < 0) {
    text += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      text += digits + std::string(whole - digits.size(), '0') + ".0";
    } else {
      text += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  }
  return text;
}

std::string build_filter_chain(const std::string& fps, const std::string& width,
                               bool high_quality) {
  // The -1 lets ffmpeg derive the height from the width and the aspect ratio. Both strings go in
  // as they are, so a comma or colon in them would change the chain.
  std::string chain = "fps=" + fps + ",scale=" + width + ":-1:flags=lanczos";
  // A filter output can be consumed only once, hence the split: one copy yields the palette, the
  // other is drawn with it.
  if (high_quality) chain += ",split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse";
  return chain;
}

std::vector<std::string> build_ffmpeg_args(const ConversionJob& job) {
  std::vector<std::string> args = {job.ffmpeg_path, "-y", "-ss", format_time(job.start_time)};
  if (job.end_time) {
    args.push_back("-to");
    args.push_back(format_time(*job.end_time));
  }
  args.insert(args.end(),
              {"-i", job.input_path, "-vf",
               build_filter_chain(job.fps, job.width, job.high_quality), job.output_path});
  return args;
}

std::optional<double> get_video_duration(const std::string& ffprobe_path,
                                         const std::string& video_path) {
  const std::vector<std::string> args = {ffprobe_path,
                                         "-v",
                                         "error",
                                         "-show_entries",
                                         "format=duration",
                                         "-of",
                                         "default=noprint_wrappers=1:nokey=1",
                                         video_path};
  const ProcessResult result = run_process(args);
  auto fail = [&video_path](const Failure& failure) -> std::optional<double> {
    app_logger().error(
        "Failed to get video duration for '" + video_path + "'. Error: " + failure.description,
        failure);
    return std::nullopt;
  };

  if (result.launch == ProcessResult::Launch::NotFound) {
    return fail({"ProgramNotFound", result.launch_error});
  }
  if (result.launch == ProcessResult::Launch::CannotStart) {
    throw ProgramStartError(result.launch_error);
  }
  if (result.std_out_dropped > 0) {
    return fail({"OutputTooLong", "the output of ffprobe is longer than " +
                                      std::to_string(CHILD_OUTPUT_KEEP_BYTES) + " bytes"});
  }
  for (const auto& [name, bytes] :
       {std::pair{"output", &result.std_out}, std::pair{"error output", &result.std_err}}) {
    if (const auto at = find_invalid_utf8(*bytes)) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>((*bytes)[*at]));
      return fail({"DecodeError", std::string("the standard ") + name +
                                      " of ffprobe is not valid UTF-8 (byte " + byte +
                                      " at offset " + std::to_string(*at) + ")"});
    }
  }
  const std::string std_out = to_lf_line_ends(result.std_out);
  if (result.exit_status != 0) {
    fail({"ExitStatusError", "Command '" + join_arguments(args) +
                                 "' returned non-zero exit status " +
                                 std::to_string(result.exit_status) + "."});
    app_logger().error("ffprobe stderr: " + to_lf_line_ends(result.std_err));
    return std::nullopt;
  }
  const std::string_view number = strip_white_space(std_out);
  std::optional<double> duration = parse_decimal_text(number);
  if (!duration) {
    return fail({"NumberFormatError", "the output of ffprobe is not a number: " + quoted(number)});
  }
  return duration;
}

void conversion_worker_thread(TaskTable& tasks_db, std::string task_id, ConversionJob job) {
  const std::string input_path = job.input_path;
  bool finished = false;
  // Nothing may leave a detached thread: every failure ends here.
  try {
    try {
      if (!run_conversion(tasks_db, task_id, job, &finished)) return;
    } catch (const ProgramNotFoundError&) {
      if (!finished) fail_conversion(tasks_db, task_id, input_path, "NotFound");
    } catch (const ProgramStartError&) {
      if (!finished) fail_conversion(tasks_db, task_id, input_path, "Permission");
    } catch (...) {
      if (!finished) fail_conversion(tasks_db, task_id, input_path, "Internal");
    }
  } catch (...) {
  }
  try {
    remove_input_copy(input_path);
  } catch (...) {
  }
}

void start_conversion_worker(TaskTable& tasks_db, std::string task_id, ConversionJob job) {
  const std::string input_path = job.input_path;
  try {
    std::thread(conversion_worker_thread, std::ref(tasks_db), task_id, std::move(job)).detach();
  } catch (...) {
    // The record is in the table already: it must not stay "PENDING" with nobody to finish it.
    fail_conversion(tasks_db, task_id, input_path, "Thread");
    try {
      remove_input_copy(input_path);
    } catch (...) {
    }
    throw;
  }
}

void abandon_running_conversions() { registry().abandon(); }

}  // namespace kalvoro
