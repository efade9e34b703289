// kalvoro-convert: the service's conversions from a terminal or a script, one input or many,
// without a window and without HTTP.
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cli/batch_reports.h"
#include "cli/convert_batch.h"
#include "cli/convert_messages.h"
#include "cli/convert_options.h"
#include "conversion/conversion_start.h"
#include "conversion/conversions.h"
#include "conversion/tools.h"
#include "platform/log.h"
#include "platform/file_status.h"
#include "platform/path_rules.h"
#include "platform/private_files.h"
#include "platform/random_id.h"
#include "service/conversion_routes.h"
#include "service/messages.h"
#include "shell/app_paths.h"
#include "shell/history.h"

namespace {

constexpr int EXIT_ALL_MADE = 0;
constexpr int EXIT_SOME_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr const char* USAGE_LINE = "Usage: kalvoro-convert [OPTION]... INPUT...\n";

// Also the man page's source (see cmake/man_page.cmake): sections are the lines ending in ":",
// options the lines that begin with "  -".
constexpr const char* HELP_TEXT =
    "Make an animated GIF of a stretch of each INPUT video.\n"
    "\n"
    "Each GIF is named after its input (\"clip.mp4\" gives \"clip.gif\") and written to the\n"
    "current folder, or to the folder --output-dir names; an existing GIF is kept and the new\n"
    "one numbered (\"clip (2).gif\") unless --overwrite is given. The inputs are converted in\n"
    "order, as many at once as --jobs lets, and a failed input does not stop the others.\n"
    "Every conversion is added to the history that the Kalvoro window lists.\n"
    "\n"
    "Options:\n"
    "  -s, --start=SECONDS      begin the stretch at SECONDS (default 0)\n"
    "  -e, --end=SECONDS        end the stretch at SECONDS (default: the end of the video)\n"
    "  -r, --fps=N              frames per second of the GIF (default 15)\n"
    "  -w, --width=PIXELS       width of the GIF; the height follows (default 640)\n"
    "  -q, --quality=MODE       standard, high or best (default standard)\n"
    "  -l, --level=N            best only: 1 (smallest) to 100 (finest, the default)\n"
    "      --max-size=SIZE      make the GIF no larger than SIZE, a number with B, KB, MB,\n"
    "                           GB, KiB, MiB or GiB (\"10MB\")\n"
    "  -o, --output=FILE        write the GIF as FILE (one INPUT only)\n"
    "  -d, --output-dir=DIR     write the GIFs into DIR, made when missing\n"
    "      --overwrite          replace a GIF of the same name\n"
    "  -j, --jobs=N             convert at most N inputs at once (default: one per core,\n"
    "                           at least 2)\n"
    "      --json               print one JSON object per event on standard output\n"
    "  -h, --help               show this help and exit\n"
    "      --version            show the version and exit\n"
    "\n"
    "Progress:\n"
    "  On a terminal, standard error shows a line for each running input with a bar, the\n"
    "  percentage, the time left and the file name, and a summary at the end. Otherwise it\n"
    "  gets one line per input as it ends, and the summary. With --json, standard output\n"
    "  gets the events \"start\", \"progress\", \"done\" and \"failed\" instead.\n"
    "\n"
    "Exit status:\n"
    "  0    every GIF was made\n"
    "  1    some input failed (each failure is told with its reason)\n"
    "  2    an unknown option or a bad value; nothing was converted\n"
    "  130  interrupted (Ctrl-C); 143 on SIGTERM. Every child is stopped and no partial\n"
    "       file is left.\n"
    "\n"
    "Environment:\n"
    "  LC_ALL, LC_MESSAGES, LANG  messages are in Japanese when the first of them that is\n"
    "                             set begins with \"ja\", else in English\n"
    "  FFMPEG_PATH, FFPROBE_PATH, GIFSICLE_PATH  the tools to run\n";

[[noreturn]] void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}

[[noreturn]] void usage_error(const kalvoro::UsageError& error, bool japanese) {
  std::cerr << "kalvoro-convert: " << error.message;
  if (error.refusal) {
    std::cerr << " (" << kalvoro::in_language(
                         kalvoro::english_text(kalvoro::service_error_of(*error.refusal)), japanese)
              << ")";
  }
  std::cerr << "\n" << USAGE_LINE << "Try 'kalvoro-convert --help' for more information.\n";
  end_process(EXIT_USAGE);
}

bool stderr_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return ::isatty(STDERR_FILENO) != 0;
#endif
}

std::size_t terminal_columns() {
#ifndef _WIN32
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  return 80;
}

// The first SIGINT or SIGTERM: the status to end with, 0 while none came.
std::atomic<int> stop_status{0};
std::atomic<bool> stopping{false};
std::atomic<bool> stopped{false};  // what ran is stopped and cleared

// Each signal turns stopping on and stops the conversions (their children killed, their
// partial files removed); the batch then returns and the process ends. Later signals change
// nothing, so a second Ctrl-C cannot cut the clean-up short.
void stop_on_signals(kalvoro::ConversionQueue& conversions) {
#ifdef _WIN32
  static kalvoro::ConversionQueue* queue = &conversions;
  SetConsoleCtrlHandler(
      [](DWORD) -> BOOL {
        if (stop_status.exchange(130) == 0) {
          stopping = true;
          queue->abandon();
          stopped = true;
        }
        return TRUE;
      },
      TRUE);
#else
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  std::thread([signals, &conversions] {
    for (;;) {
      int received = 0;
      if (sigwait(&signals, &received) != 0) continue;
      if (stop_status.exchange(128 + received) != 0) continue;
      stopping = true;
      conversions.abandon();
      stopped = true;
    }
  }).detach();
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  // Blocked before any thread exists, so that only the signal thread receives them; children
  // get their own mask back when they start.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A reader of the events that goes away (`| head`) must not end the process while its
  // children run on; the writes fail instead.
  ::signal(SIGPIPE, SIG_IGN);
#endif
  const bool japanese = kalvoro::wants_japanese();
  auto parsed = kalvoro::parse_convert_options(std::vector<std::string>(argv + 1, argv + argc));
  if (auto* error = std::get_if<kalvoro::UsageError>(&parsed)) usage_error(*error, japanese);
  kalvoro::ConvertOptions& options = std::get<kalvoro::ConvertOptions>(parsed);
  if (options.help) {
    std::cout << USAGE_LINE << HELP_TEXT << std::flush;
    return 0;
  }
  if (options.version) {
    std::cout << "kalvoro-convert " << KALVORO_VERSION << std::endl;
    return 0;
  }

  const kalvoro::ToolPaths tools = kalvoro::settle_tool_paths();
  if (!kalvoro::tool_is_present(tools.ffmpeg) || !kalvoro::tool_is_present(tools.ffprobe)) {
    kalvoro::fail_for_missing_tool(tools);
  }
  // The history keeps whole paths, so that the window finds the GIFs from its own folder.
  std::error_code no_current_folder;
  std::filesystem::path output_dir =
      std::filesystem::absolute(kalvoro::utf8_path(options.settings.output_dir), no_current_folder)
          .lexically_normal();
  if (!output_dir.has_filename() && output_dir != output_dir.root_path()) {
    output_dir = output_dir.parent_path();  // "/a/b/" as "/a/b"
  }
  if (!no_current_folder) options.settings.output_dir = output_dir.string();
  const kalvoro::AppPaths paths = kalvoro::settle_app_paths();
  kalvoro::setup_logging(false, paths.log_file);

  // The process's own folder for the sources' copies, apart from every other's.
  const std::string upload_folder =
      (std::filesystem::temp_directory_path() / ("kalvoro-convert-" + kalvoro::random_uuid4()))
          .string();
  kalvoro::TaskTable tasks_db;
  kalvoro::TaskEvents task_events;
  kalvoro::Leftovers leftovers;
  leftovers.keep_record_in(paths.data_dir / kalvoro::LEFTOVER_RECORD_FOLDER);
  leftovers.add(upload_folder);
  // Never destroyed: the process ends with _exit while its threads may still run.
  auto* conversions = new kalvoro::ConversionQueue(
      tasks_db, task_events, leftovers,
      options.jobs.value_or(kalvoro::ConversionQueue::default_max_running()));
  stop_on_signals(*conversions);

  const kalvoro::ConversionStartContext context{tools.ffmpeg, tools.ffprobe, tools.gifsicle,
                                                upload_folder, ".", tasks_db, leftovers,
                                                *conversions};
  std::unique_ptr<kalvoro::BatchReport> report;
  if (options.json) {
    report = std::make_unique<kalvoro::JsonReport>(std::cout, japanese);
  } else if (stderr_is_terminal()) {
    report = std::make_unique<kalvoro::TerminalReport>(std::cerr, japanese, terminal_columns);
  } else {
    report = std::make_unique<kalvoro::PlainReport>(std::cerr, japanese);
  }
  const auto began = std::chrono::steady_clock::now();
  // Enough started ahead that the queue never waits for the next copy and probe.
  const std::size_t running = options.jobs.value_or(kalvoro::ConversionQueue::default_max_running());
  const kalvoro::BatchOutcome outcome = kalvoro::run_batch(
      context, options.inputs, options.settings, 2 * running, stopping,
      [&report](const kalvoro::BatchEvent& event) { report->event(event); },
      [&report] { report->tick(); },
      [&paths](const std::string& task_id, const nlohmann::ordered_json& record) {
        try {
          kalvoro::add_to_history(paths.db_file, nlohmann::ordered_json{{task_id, record}});
        } catch (const std::exception& e) {
          kalvoro::root_logger().error("Failed to add task " + task_id + " to the history: " +
                                       kalvoro::log_value(e.what()));
        }
      });

  if (outcome.stopped) {
    // Once the signal's abandon() has stopped and cleared what ran, the copies' folder goes.
    while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::error_code ignored;
    std::filesystem::remove_all(kalvoro::utf8_path(upload_folder), ignored);
    leftovers.forget(upload_folder);
    end_process(stop_status.load());
  }
  report->end(outcome, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  std::error_code ignored;
  std::filesystem::remove_all(kalvoro::utf8_path(upload_folder), ignored);
  leftovers.forget(upload_folder);
  end_process(outcome.failed > 0 ? EXIT_SOME_FAILED : EXIT_ALL_MADE);
}
