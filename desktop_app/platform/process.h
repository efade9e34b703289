#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kalvoro {

// The platform's handle of a started child (its process id).
using ChildHandle = long;

struct ProcessResult {
  enum class Launch {
    Started,      // the child ran; exit_status and the outputs are set
    NotFound,     // the system reports that no such program file exists
    CannotStart,  // it exists but cannot be run (a directory, no permission, not a program)
  };
  Launch launch = Launch::Started;
  std::string launch_error;  // the system's message when the child did not start
  std::error_code launch_error_code;  // the system's error when the child did not start
  int exit_status = 0;       // the exit code; minus the signal number when a signal ended it
  bool timed_out = false;    // it ran past its time limit and was killed
  // The last CHILD_OUTPUT_KEEP_BYTES bytes of each stream (empty when not captured), and how
  // many bytes before them were read and dropped.
  std::string std_out;
  std::string std_err;
  std::uint64_t std_out_dropped = 0;
  std::uint64_t std_err_dropped = 0;
};

struct RunOptions {
  // Capture both output streams through pipes; otherwise the child inherits ours.
  bool capture_output = true;
  // Called with the child's handle once it runs, before waiting for it.
  std::function<void(ChildHandle)> on_started;
  // Called on the waiting thread with each piece of standard error as it arrives (captured
  // output only), before the piece is kept.
  std::function<void(std::string_view)> on_error_output;
  // How long the child may run from its start; past it the child and its descendants are killed
  // and the result is timed_out. None: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
  // Descendants still running when the child ends are left to run (a file browser started by
  // an opener); otherwise they are killed then.
  bool leave_descendants = false;
};

// Runs args[0] with the argument list args (never through a shell), a bare name being looked up
// on PATH, and waits for it to end. The child starts in a group of its own (POSIX: a process
// group; Windows: a job object) that its descendants share, so kill_child and the time limit
// reach them all; its standard input is the null device, as a child outside the terminal's
// foreground group would be stopped by reading or setting up the terminal. Output is read until
// the child has ended and at most DRAIN_AFTER_EXIT more, however long a descendant holds the
// pipes open, keeping only the tails. The child starts with no signal blocked and every signal
// at its default action. On Windows the list is quoted into one command line and
// CREATE_NO_WINDOW is used.
// Throws std::system_error when the started child's output cannot be read or it cannot be
// waited for (the child's group is killed first).
ProcessResult run_process(const std::vector<std::string>& args, const RunOptions& options = {});

// How long output is still read once the child has ended, for what it wrote just before.
constexpr std::chrono::milliseconds DRAIN_AFTER_EXIT{500};

// Stops a running child and its group at once (SIGKILL on POSIX) and returns once the child has
// ended; run_process still reaps it. A child that run_process has already reaped is left alone,
// and so is every other process.
void kill_child(ChildHandle child);

}  // namespace kalvoro
