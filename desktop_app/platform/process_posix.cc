#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include "platform/output_capture.h"
#include "platform/process.h"

extern char** environ;

namespace kalvoro {
namespace {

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

// Reads both pipes to EOF in whatever order the child fills them, so neither side blocks.
int drain(Fd& out, OutputTail& std_out, Fd& err, OutputTail& std_err,
          const std::function<void(std::string_view)>& on_error_output) {
  char buffer[65536];
  while (out.get() >= 0 || err.get() >= 0) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};  // -1 is skipped
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? out : err;
      ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
      if (count > 0) {
        const std::string_view piece(buffer, static_cast<std::size_t>(count));
        if (i == 1 && on_error_output) on_error_output(piece);
        (i == 0 ? std_out : std_err).append(piece);
      } else if (count == 0) {
        fd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
  }
  return 0;
}

int wait_for(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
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
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // glibc's posix_spawnp reports exec failures as its result and, unlike execvp, does not
  // retry a file without a "#!" line through /bin/sh.
  const int spawn_error =
      ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) return launch_failure(spawn_error, args[0]);

  ProcessResult result;
  // Our copies of the write ends must go, or the reads below never see EOF.
  out.write_end.reset();
  err.write_end.reset();
  if (options.on_started) options.on_started(static_cast<ChildHandle>(pid));

  OutputTail std_out, std_err;
  int read_error = options.capture_output ? drain(out.read_end, std_out, err.read_end, std_err,
                                                  options.on_error_output)
                                          : 0;
  // On a read failure the child may still be writing: closing our ends ends its writes.
  out.read_end.reset();
  err.read_end.reset();
  int status = 0;
  const int wait_error = wait_for(pid, &status);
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
  siginfo_t info{};
  // Only a child not yet reaped is ours: a reaped pid may already belong to another process.
  if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
  ::kill(pid, SIGKILL);
  // Wait until it has died, leaving it for run_process to reap.
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

}  // namespace kalvoro
