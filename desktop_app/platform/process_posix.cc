#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/output_capture.h"
#include "platform/process.h"

extern char** environ;

namespace kalvoro {
namespace {

using Clock = std::chrono::steady_clock;

// While a descendant holds the pipes open, the child's end is looked for this often.
constexpr std::chrono::milliseconds EXIT_CHECK_EVERY{50};

class Fd {
 public:
  Fd() = default;
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int* out() { return &fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

// CLOEXEC from the start: a child spawned meanwhile by another thread must not inherit our
// ends, or the reader would wait for that unrelated child to end before seeing EOF.
bool open_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  *pipe.read_end.out() = fds[0];
  *pipe.write_end.out() = fds[1];
  return true;
}

ProcessResult launch_failure(int error, const std::string& what) {
  ProcessResult result;
  result.launch =
      error == ENOENT ? ProcessResult::Launch::NotFound : ProcessResult::Launch::CannotStart;
  result.launch_error = what + ": " + ::strerror(error);
  result.launch_error_code = std::error_code(error, std::generic_category());
  return result;
}

// The children run_process has started and not reaped. Only these may be signalled: once
// reaped, a pid and the group id it gave may name another process.
std::mutex live_children_mutex;
std::set<pid_t> live_children;  // GUARDED_BY(live_children_mutex)

// The child leads its own group; it is signalled by itself too in case it has left the group.
// Only while it is not reaped.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// A started child, listed for kill_child until it is reaped. Should the wait be left by an
// exception, its group is killed and it is reaped, so that nothing outlives the call.
class SpawnedChild {
 public:
  explicit SpawnedChild(pid_t pid) : pid_(pid) {
    std::lock_guard lock(live_children_mutex);
    live_children.insert(pid_);
  }
  ~SpawnedChild() {
    if (reaped_) return;
    kill_group(pid_);
    int status = 0;
    reap(&status);
  }
  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the child to end and reaps it: 0, or the errno of the wait.
  int reap(int* status) {
    {
      std::lock_guard lock(live_children_mutex);
      live_children.erase(pid_);
    }
    reaped_ = true;
    while (::waitpid(pid_, status, 0) < 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

 private:
  const pid_t pid_;
  bool reaped_ = false;
};

struct Streams {
  Fd& out;
  OutputTail& std_out;
  Fd& err;
  OutputTail& std_err;
};

// Reads both pipes in whatever order the child fills them, so neither side blocks, until the
// child has ended and either both pipes are closed or DRAIN_AFTER_EXIT has passed. At the time
// limit the group is killed (timed_out set); once the child has ended, so are its descendants
// unless they are to be left. Returns 0, or the errno of a failed poll or read.
int watch(const SpawnedChild& child, Streams streams, const RunOptions& options,
          bool& timed_out) {
  const Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (options.time_limit) deadline = started + *options.time_limit;
  std::optional<Clock::time_point> drain_end;
  // With both pipes closed the end is near: looked for at once, then less and less often.
  std::chrono::milliseconds closed_check{1};
  char buffer[65536];
  for (;;) {
    if (!drain_end && has_ended(child.pid())) {
      if (!options.leave_descendants) kill_group(child.pid());
      drain_end = Clock::now() + DRAIN_AFTER_EXIT;
    }
    const bool reading = streams.out.get() >= 0 || streams.err.get() >= 0;
    const Clock::time_point now = Clock::now();
    if (drain_end && (!reading || now >= *drain_end)) return 0;
    if (!drain_end && deadline && !timed_out && now >= *deadline) {
      timed_out = true;
      kill_group(child.pid());
    }
    Clock::time_point wake;
    if (drain_end) {
      wake = *drain_end;
    } else {
      wake = now + (reading ? EXIT_CHECK_EVERY : closed_check);
      if (!reading) closed_check = std::min(closed_check * 2, EXIT_CHECK_EVERY);
      if (deadline && !timed_out) wake = std::min(wake, *deadline);
    }
    const auto timeout =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, Clock::duration(0)));
    pollfd fds[2] = {{streams.out.get(), POLLIN, 0}, {streams.err.get(), POLLIN, 0}};  // -1 is skipped
    if (::poll(fds, 2, static_cast<int>(timeout.count())) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? streams.out : streams.err;
      const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
      if (count > 0) {
        const std::string_view piece(buffer, static_cast<std::size_t>(count));
        if (i == 1 && options.on_error_output) options.on_error_output(piece);
        (i == 0 ? streams.std_out : streams.std_err).append(piece);
      } else if (count == 0) {
        fd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& args, const RunOptions& options) {
  if (args.empty()) return launch_failure(EINVAL, "empty argument list");

  Pipe out, err;
  if (options.capture_output && (!open_pipe(out) || !open_pipe(err))) {
    return launch_failure(errno, "cannot make a pipe");
  }

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.capture_output) {
    // dup2 leaves the copies without CLOEXEC, so only fds 1 and 2 reach the child.
    ::posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), STDERR_FILENO);
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The caller may block signals (the server's signal thread waits for SIGINT and SIGTERM);
  // the child must not inherit that, or a plain kill would not stop it.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  ::posix_spawnattr_setsigmask(&attributes, &no_signals);
  ::posix_spawnattr_setsigdefault(&attributes, &all_signals);
  // A group of its own, led by the child: one signal reaches every descendant that a wrapper
  // script starts.
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  // glibc's posix_spawnp reports exec failures as its result and, unlike execvp, does not
  // retry a file without a "#!" line through /bin/sh.
  const int spawn_error =
      ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) return launch_failure(spawn_error, args[0]);

  SpawnedChild child(pid);
  // Our copies of the write ends must go, or the reads below never see EOF.
  out.write_end.reset();
  err.write_end.reset();
  if (options.on_started) options.on_started(static_cast<ChildHandle>(pid));

  ProcessResult result;
  OutputTail std_out, std_err;
  const int read_error =
      watch(child, {out.read_end, std_out, err.read_end, std_err}, options, result.timed_out);
  out.read_end.reset();
  err.read_end.reset();
  // After a failed read the child may go on for ever: nobody reads what it writes.
  if (read_error != 0) kill_group(pid);
  int status = 0;
  const int wait_error = child.reap(&status);
  if (read_error != 0)
    throw std::system_error(read_error, std::generic_category(), "reading child output");
  if (wait_error != 0)
    throw std::system_error(wait_error, std::generic_category(), "waiting for child");
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  result.std_out = std_out.take();
  result.std_err = std_err.take();
  result.std_out_dropped = std_out.dropped();
  result.std_err_dropped = std_err.dropped();
  return result;
}

void kill_child(ChildHandle child) {
  const pid_t pid = static_cast<pid_t>(child);
  {
    std::lock_guard lock(live_children_mutex);
    if (live_children.count(pid) == 0) return;
    kill_group(pid);
  }
  // Until it has died, leaving it for run_process to reap (which may happen meanwhile).
  siginfo_t info{};
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

}  // namespace kalvoro
