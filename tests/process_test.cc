/*
 * Runs real children, mostly short shell scripts, through run_process and kill_child, then checks
 * the output, exit status and launch error that come back and which processes are still alive.
 * Calls that could block run on another thread, and the test waits for them with a limit. Scripts
 * that start a background process write its pid to a file in the test's folder, and the test polls
 * that file to learn whom to watch. Some tests change state of the whole process, such as
 * descriptors 0 and 1, the environment and signal actions, so they cannot run side by side in one
 * process.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "platform/output_capture.h"
#include "support/test_support.h"

// POSIX leaves this declaration to the program. posix_spawnp takes it below to hand our
// environment to a child started without run_process.
extern char** environ;

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using kalvoro::testing::process_state;
using kalvoro::testing::process_has_ended;
using kalvoro::testing::read_file;
using kalvoro::testing::ScopedCurrentDir;
using kalvoro::testing::ScopedTempDir;
using kalvoro::testing::write_file;
using kalvoro::testing::write_script;
using Launch = ProcessResult::Launch;

// Runs args on another thread; a run still going after the limit has its child killed and
// counts as hung, so a deadlock fails the test instead of stalling it.
std::optional<ProcessResult> run_with_limit(const std::vector<std::string>& args,
                                            std::chrono::seconds limit) {
  // The run's thread holds references to this promise, to options and to args. Both ways out of
  // the function therefore wait for the run to end first.
  std::promise<ChildHandle> started;
  auto pid = started.get_future();
  auto run = std::async(std::launch::async, [&] {
    RunOptions options;
    options.on_started = [&started](ChildHandle child) { started.set_value(child); };
    return run_process(args, options);
  });
  if (run.wait_for(limit) == std::future_status::ready) return run.get();
  // The handle comes from on_started, so the signal can go out while run_process is still waiting
  // for the child.
  kill(static_cast<pid_t>(pid.get()), SIGKILL);
  run.wait();
  return std::nullopt;
}

TEST(RunProcess, CapturesBothStreamsApartAndTheExitStatus) {
  ProcessResult result =
      run_process({"/bin/sh", "-c", "printf 'out\\n'; printf 'err' >&2; exit 3"});
  EXPECT_EQ(result.launch, Launch::Started);
  EXPECT_EQ(result.std_out, "out\n");
  EXPECT_EQ(result.std_err, "err");
  EXPECT_EQ(result.exit_status, 3);
}

TEST(RunProcess, ExitStatusOfASignalIsMinusItsNumber) {
  ProcessResult result = run_process({"/bin/sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(result.launch, Launch::Started);
  // SIGTERM is 15, so the status is -15. A shell would tell the same end as 128 + 15 = 143, which
  // could also be an ordinary exit code; a negative value cannot.
  EXPECT_EQ(result.exit_status, -SIGTERM);
}

TEST(RunProcess, PassesArgumentsUnchangedWithoutAShell) {
  ScopedTempDir dir;
  write_script(dir / "args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  const std::vector<std::string> args = {
      (dir / "args").string(), "", "a b", "$HOME", "*", "'q'", "\"d\"", "x;echo no", "動画 1.mp4"};
  ProcessResult result = run_process(args);
  // The first "[]" is the empty argument after the program's name: it must arrive as an argument
  // and not be dropped. "$HOME" and "*" come through as typed, since no shell expands them on the
  // way.
  EXPECT_EQ(result.std_out, "[][a b][$HOME][*]['q'][\"d\"][x;echo no][動画 1.mp4]");
}

TEST(RunProcess, FindsABareNameOnPath) {
  ScopedTempDir dir;
  write_script(dir / "kalvoro-path-tool", "echo found \"$1\"\n");
  const char* inherited = getenv("PATH");
  // The inherited value is copied before setenv replaces it. The colon is added only when there is
  // something to follow it, because an empty entry in PATH means the current folder.
  const std::string path = dir.path().string() + (inherited ? ":" + std::string(inherited) : "");
  setenv("PATH", path.c_str(), 1);
  ProcessResult result = run_process({"kalvoro-path-tool", "x"});
  EXPECT_EQ(result.launch, Launch::Started);
  EXPECT_EQ(result.std_out, "found x\n");
}

// Our standard input may be a terminal, where a child outside the foreground group would be
// stopped: the child reads the null device instead, even when ours holds data.
TEST(RunProcess, ChildInheritsCurrentDirectoryAndEnvironmentButNotStandardInput) {
  ScopedTempDir dir;
  ScopedCurrentDir current(dir.path());
  setenv("KALVORO_PROCESS_TEST", "inherited", 1);
  write_file(dir / "stdin.txt", "our stdin\n");
  // dup gives -1 when our standard input is closed, and the restoring code below tells the two
  // cases apart by that.
  const int saved = dup(STDIN_FILENO);
  const int file = open((dir / "stdin.txt").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  // open returns the lowest free descriptor, so with standard input closed the file is already
  // number 0. Going through dup2 and close then would close the very descriptor being set up.
  if (file != STDIN_FILENO) {  // it is when our stdin was closed
    dup2(file, STDIN_FILENO);
    close(file);
  }
  ProcessResult result = run_process(
      {"/bin/sh", "-c", "pwd; echo \"$KALVORO_PROCESS_TEST\"; cat; readlink /proc/self/fd/0"});
  // Put back before the check: the old input if there was one, else closed again as it was found.
  if (saved >= 0) {
    dup2(saved, STDIN_FILENO);
    close(saved);
  } else {
    close(STDIN_FILENO);
  }
  // cat adds nothing to the output, as the null device is empty; had the child inherited our
  // input, "our stdin" would stand before the last line.
  EXPECT_EQ(result.std_out, fs::canonical(dir.path()).string() + "\ninherited\n/dev/null\n");
}

struct LaunchFailureCase {
  std::string name;
  std::string program;
  bool in_test_folder;  // program is a name inside the test's folder
  Launch launch;
  int error;  // whose strerror text the message carries
};

// Only ENOENT counts as NotFound. "plain.txt/ffmpeg" does not exist either, but its lookup stops
// at a plain file with ENOTDIR, so it counts as CannotStart.
TEST(RunProcess, TellsAMissingProgramFromOneThatCannotStart) {
  ScopedTempDir dir;
  write_file(dir / "plain.txt", "echo ran > ran.txt\n");
  // The same text as plain.txt, but executable. The kernel refuses it with ENOEXEC for want of a
  // "#!" line, and execvp would then hand it to /bin/sh.
  write_file(dir / "no_shebang", "echo ran > ran.txt\n");
  fs::permissions(dir / "no_shebang", fs::perms(0755));
  fs::create_directory(dir / "folder");
  const LaunchFailureCase cases[] = {
      {"missing path", "/missing/ffmpeg", false, Launch::NotFound, ENOENT},
      {"missing bare name", "kalvoro-no-such-program", false, Launch::NotFound, ENOENT},
      {"empty name", "", false, Launch::NotFound, ENOENT},
      {"directory", "folder", true, Launch::CannotStart, EACCES},
      {"not executable", "plain.txt", true, Launch::CannotStart, EACCES},
      {"script without #! line", "no_shebang", true, Launch::CannotStart, ENOEXEC},
      {"file used as a folder", "plain.txt/ffmpeg", true, Launch::CannotStart, ENOTDIR},
  };
  // A fallback to /bin/sh would leave ran.txt here.
  ScopedCurrentDir current(dir.path());
  for (const LaunchFailureCase& c : cases) {
    const std::string program = c.in_test_folder ? (dir / c.program).string() : c.program;
    ProcessResult result = run_process({program});
    EXPECT_EQ(result.launch, c.launch) << c.name;
    EXPECT_NE(result.launch_error.find(strerror(c.error)), std::string::npos)
        << c.name << ": " << result.launch_error;
    EXPECT_FALSE(fs::exists(dir / "ran.txt")) << c.name;
  }
}

// A pipe holds only a limited amount, far less than these megabytes. A parent that read one stream
// to its end before the other would leave the child blocked on the full one, each waiting for the
// other, so each order of writing is tried.
TEST(RunProcess, ReadsManyMegabytesOnBothStreamsKeepingOnlyTheirTails) {
  const struct {
    std::string input;
    std::string script;
  } cases[] = {
      {"stderr first", "head -c 6000000 /dev/zero >&2; head -c 5000000 /dev/zero; printf OUT; "
                       "printf ERR >&2"},
      {"stdout first", "head -c 5000000 /dev/zero; head -c 6000000 /dev/zero >&2; printf OUT; "
                       "printf ERR >&2"},
      {"interleaved",
       "for i in 1 2 3 4 5; do head -c 1000000 /dev/zero; "
       "head -c 1200000 /dev/zero >&2; done; printf OUT; printf ERR >&2"},
  };
  for (const auto& c : cases) {
    std::optional<ProcessResult> result =
        run_with_limit({"/bin/sh", "-c", c.script}, std::chrono::seconds(60));
    ASSERT_TRUE(result) << c.input << ": hung";
    // The size equals the keep limit exactly: the output was longer than the limit and was cut
    // down to it.
    ASSERT_EQ(result->std_out.size(), CHILD_OUTPUT_KEEP_BYTES) << c.input;
    ASSERT_EQ(result->std_err.size(), CHILD_OUTPUT_KEEP_BYTES) << c.input;
    // The tail is what was written last.
    EXPECT_TRUE(result->std_out.ends_with("OUT")) << c.input;
    EXPECT_TRUE(result->std_err.ends_with("ERR")) << c.input;
    // Kept and dropped bytes must add up to what was written: 5,000,000 zeros and the 3 bytes of
    // "OUT" make 5,000,003. The interleaved case gets there with 5 x 1,000,000, and on stderr with
    // 5 x 1,200,000 + 3 = 6,000,003.
    EXPECT_EQ(result->std_out_dropped + result->std_out.size(), 5000003u) << c.input;
    EXPECT_EQ(result->std_err_dropped + result->std_err.size(), 6000003u) << c.input;
    EXPECT_EQ(result->exit_status, 0) << c.input;
  }
}

TEST(RunProcess, ShortOutputIsKeptWholeWithNothingDropped) {
  // 65536 bytes lie within the keep limit, so the dropped count stays 0.
  ProcessResult result = run_process({"/bin/sh", "-c", "head -c 65536 /dev/zero; printf e >&2"});
  EXPECT_EQ(result.std_out.size(), 65536u);
  EXPECT_EQ(result.std_out_dropped, 0u);
  EXPECT_EQ(result.std_err, "e");
  EXPECT_EQ(result.std_err_dropped, 0u);
}

TEST(RunProcess, ErrorOutputReachesTheCallerAsItArrives) {
  ScopedTempDir dir;
  const fs::path go = dir / "go";
  // The child writes a line, then waits until the caller has seen it before it writes more.
  write_script(dir / "chatty", "printf 'first\\r' >&2\nwhile [ ! -e '" + go.string() +
                                   "' ]; do sleep 0.01; done\nprintf 'second\\r' >&2\n");
  std::string seen;
  RunOptions options;
  // The lines end in "\r", as ffmpeg's progress lines do, so pieces must be passed on without
  // waiting for a newline. A line may come in several pieces; comparing the collected text creates
  // the go file only once the first line is whole.
  options.on_error_output = [&](std::string_view piece) {
    seen += piece;
    if (seen == "first\r") write_file(go, "");
  };
  auto run = std::async(std::launch::async,
                        [&] { return run_process({(dir / "chatty").string()}, options); });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the first piece never reached the caller while the child ran";
  // get() comes before seen is read, because until then the callback may still be adding to it.
  ProcessResult done = run.get();
  EXPECT_EQ(seen, "first\rsecond\r");
  EXPECT_EQ(done.std_err, "first\rsecond\r");
}

TEST(RunProcess, ChildStartsWithNoBlockedSignalsAndDefaultActions) {
  // The caller blocks SIGTERM and ignores SIGINT, as the server's signal thread set-up does.
  sigset_t term, previous_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A blocked mask and ignored signals both pass through exec to the new program. Without a reset
  // at the start the child would never receive SIGTERM and would go on ignoring SIGINT.
  pthread_sigmask(SIG_BLOCK, &term, &previous_mask);
  struct sigaction ignore {}, previous_int {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &previous_int);
  ProcessResult result =
      run_process({"/bin/sh", "-c", "grep -E '^(SigBlk|SigIgn):' /proc/self/status"});
  // Both settings go back before the checks, so that an assertion that returns early cannot leave
  // them changed for later tests.
  sigaction(SIGINT, &previous_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  EXPECT_NE(result.std_out.find("SigBlk:\t0000000000000000"), std::string::npos) << result.std_out;
  // Bit 2 (SIGINT) must be clear in the ignored set.
  const std::size_t at = result.std_out.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << result.std_out;
  // "SigIgn:\t" is 8 characters long and 16 hexadecimal digits follow it. Signal n is bit n - 1,
  // so SIGINT, number 2, has the mask 1 << 1 = 2. Other bits are left unjudged.
  const unsigned long long ignored = std::stoull(result.std_out.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGINT - 1)), 0u) << result.std_out;
}

TEST(RunProcess, WithoutCaptureTheChildWritesToOurStandardOutput) {
  ScopedTempDir dir;
  // Text still in our buffer would otherwise be written into the file once descriptor 1 points
  // there.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int file = open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  dup2(file, STDOUT_FILENO);
  close(file);
  RunOptions options;
  options.capture_output = false;
  ProcessResult result = run_process({"/bin/sh", "-c", "echo to-our-stdout"}, options);
  // Restored before the checks, as GoogleTest prints its failures to standard output.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.std_out, "");
  EXPECT_EQ(read_file(dir / "stdout.txt"), "to-our-stdout\n");
}

TEST(RunProcess, OnStartedGetsTheChildsPid) {
  ChildHandle seen = 0;
  RunOptions options;
  options.on_started = [&seen](ChildHandle child) { seen = child; };
  ProcessResult result = run_process({"/bin/sh", "-c", "echo $$"}, options);
  // "$$" is the shell's own pid, so the handle is the child itself and not some process in
  // between.
  EXPECT_EQ(result.std_out, std::to_string(seen) + "\n");
}

// A run on another thread, with the child's handle once it has started.
struct StartedRun {
  // Made by std::async, so destroying it waits for the run to end. A test that leaves early waits
  // there for its child.
  std::future<ProcessResult> result;
  ChildHandle pid = 0;
};

StartedRun start_run(const std::vector<std::string>& args, RunOptions options = {}) {
  // Shared, because the callback that uses it lives on in the copy of options on the other thread
  // after this function has returned. An on_started passed in by the caller is replaced.
  auto started = std::make_shared<std::promise<ChildHandle>>();
  std::future<ChildHandle> pid = started->get_future();
  options.on_started = [started](ChildHandle child) { started->set_value(child); };
  StartedRun run;
  run.result = std::async(std::launch::async, [args, options] { return run_process(args, options); });
  // Blocks until on_started is called, so the pid is valid as soon as the caller has the result.
  run.pid = pid.get();
  return run;
}

// The pid a script wrote to path, once it is there.
long pid_written_to(const fs::path& path) {
  long pid = 0;
  kalvoro::testing::wait_until([&] {
    const std::string text = fs::exists(path) ? read_file(path) : "";
    // The shell creates the file before echo fills it, so it may be found empty. Only a closing
    // newline shows that the number is whole; stol would throw on an empty text.
    if (!text.ends_with("\n")) return false;
    pid = std::stol(text);
    return true;
  });
  // Still 0 if no complete line came before wait_until gave up, which no real child has as its
  // pid.
  return pid;
}

// What a script started in the background is killed with it; wrappers of ffmpeg do that.
TEST(KillChild, StopsTheChildWithItsDescendantsAndReturnsOnceItIsDead) {
  // With exec, sleep takes over the shell's pid, so the watched process is the child. In the other
  // two the shell stays in wait and the watched process is its background sleep, first with our
  // pipes open, then with neither of them.
  const struct {
    std::string input;
    std::string script;  // writes the pid to watch to "$1"
  } cases[] = {
      {"the child alone", "echo $$ > \"$1\"; exec sleep 30"},
      {"a descendant holding the pipes", "sleep 30 & echo $! > \"$1\"; wait"},
      {"a descendant with outputs of its own", "sleep 30 >/dev/null 2>&1 & echo $! > \"$1\"; wait"},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    // "sh" becomes the script's $0 and the path its $1, so the path needs no quoting inside the
    // script.
    StartedRun run = start_run({"/bin/sh", "-c", c.script, "sh", (dir / "pid").string()});
    const long watched = pid_written_to(dir / "pid");
    ASSERT_GT(watched, 0) << c.input;
    kill_child(run.pid);
    // Checked at once, without polling: kill_child promises that the child has ended when it
    // returns. The descendant below is polled, as it may end slightly later.
    EXPECT_TRUE(process_has_ended(run.pid)) << c.input << ": state " << process_state(run.pid);
    ASSERT_EQ(run.result.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.input;
    EXPECT_EQ(run.result.get().exit_status, -SIGKILL) << c.input;
    EXPECT_TRUE(kalvoro::testing::wait_until([&] { return process_has_ended(watched); }))
        << c.input << ": state " << process_state(watched);
  }
}

// Neither a pid that run_process has reaped (nor the group it led) nor a child that another
// part of the program started is signalled.
TEST(KillChild, LeavesEveryProcessButRunningChildrenAlone) {
  ScopedTempDir dir;
  RunOptions leave;
  leave.leave_descendants = true;
  ChildHandle reaped = 0;
  leave.on_started = [&reaped](ChildHandle child) { reaped = child; };
  // The descendant stays in the group that the reaped child led.
  const ProcessResult ended = run_process(
      {"/bin/sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"}, leave);
  ASSERT_EQ(ended.exit_status, 0);
  const pid_t in_reaped_group = static_cast<pid_t>(std::stol(ended.std_out));

  pid_t not_ours = -1;
  // posix_spawnp takes pointers to non-const characters, so the words are arrays rather than
  // literals. The list must end with a null pointer.
  char sleep_arg[] = "sleep", thirty[] = "30";
  char* argv[] = {sleep_arg, thirty, nullptr};
  ASSERT_EQ(posix_spawnp(&not_ours, "sleep", nullptr, nullptr, argv, environ), 0);

  const struct {
    std::string input;
    ChildHandle given;
    pid_t watched;
  } cases[] = {
      {"a reaped child, whose group still holds its descendant", reaped, in_reaped_group},
      {"a child that run_process did not start", not_ours, not_ours},
  };
  for (const auto& c : cases) {
    // On another thread with a limit, because a kill_child that waited for the end of a process it
    // does not own would block.
    auto killed = std::async(std::launch::async, [&c] { kill_child(c.given); });
    EXPECT_EQ(killed.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.input;
    // A signal sent would have taken effect by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(process_has_ended(c.watched)) << c.input;
  }
  // The descendant is not our child and cannot be waited for here. not_ours is, and nothing else
  // reaps it, so waitpid keeps it from staying a zombie.
  kill(in_reaped_group, SIGKILL);
  kill(not_ours, SIGKILL);
  int status = 0;
  waitpid(not_ours, &status, 0);
}

// A descendant that keeps the pipes open must not keep the caller waiting past the child's end.
TEST(RunProcess, StopsReadingOnceTheChildHasEnded) {
  // The background sleep inherits both pipes, so they reach end of file only after 30 seconds. The
  // wait of 10 seconds below passes only if reading stops at the shell's own end.
  const struct {
    std::string input;
    bool leave_descendants;
  } cases[] = {{"descendants killed at the end", false}, {"descendants left", true}};
  for (const auto& c : cases) {
    ScopedTempDir dir;
    RunOptions options;
    options.leave_descendants = c.leave_descendants;
    auto run = std::async(std::launch::async, [&] {
      return run_process({"/bin/sh", "-c", "sleep 30 & echo $! > \"$1\"; echo done", "sh",
                          (dir / "pid").string()},
                         options);
    });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.input;
    const ProcessResult done = run.get();
    EXPECT_EQ(done.std_out, "done\n") << c.input;
    EXPECT_EQ(done.exit_status, 0) << c.input;
    const long descendant = pid_written_to(dir / "pid");
    if (c.leave_descendants) {
      EXPECT_FALSE(process_has_ended(descendant)) << c.input;
      // Left alive on purpose by the option, so the test has to end it itself.
      kill(static_cast<pid_t>(descendant), SIGKILL);
    } else {
      EXPECT_TRUE(kalvoro::testing::wait_until([&] { return process_has_ended(descendant); }))
          << c.input << ": state " << process_state(descendant);
    }
  }
}

// The script that overruns must still give "before", printed ahead of the limit, along with -9 and
// timed_out. The other ends by itself long before its 20 seconds and must show no trace of the
// limit.
TEST(RunProcess, TimeLimitKillsTheChildWithItsDescendants) {
  const struct {
    std::string input;
    std::string script;
    std::chrono::milliseconds limit;
    bool timed_out;
    int exit_status;
    std::string std_out;
  } cases[] = {
      {"past its limit", "echo before; sleep 30 & echo $! > \"$1\"; wait",
       std::chrono::milliseconds(300), true, -SIGKILL, "before\n"},
      {"within its limit", "sleep 0 & echo $! > \"$1\"; wait; echo done",
       std::chrono::milliseconds(20000), false, 0, "done\n"},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    RunOptions options;
    options.time_limit = c.limit;
    auto run = std::async(std::launch::async, [&] {
      return run_process({"/bin/sh", "-c", c.script, "sh", (dir / "pid").string()}, options);
    });
    // 15 seconds is well under the 30 of the sleep, so a limit that did nothing would fail here.
    ASSERT_EQ(run.wait_for(std::chrono::seconds(15)), std::future_status::ready) << c.input;
    const ProcessResult done = run.get();
    EXPECT_EQ(done.timed_out, c.timed_out) << c.input;
    EXPECT_EQ(done.exit_status, c.exit_status) << c.input;
    EXPECT_EQ(done.std_out, c.std_out) << c.input;
    const long descendant = pid_written_to(dir / "pid");
    EXPECT_TRUE(kalvoro::testing::wait_until([&] { return process_has_ended(descendant); }))
        << c.input;
  }
}

// Each child lists its open descriptors; pipes of spawns running at the same time on other
// threads must never show up among them.
TEST(RunProcess, ConcurrentSpawnsDoNotLeakPipesIntoEachOther) {
  auto open_fds = [] {
    // exec makes ls the process that /proc/self names. The list also holds the descriptor that ls
    // opens for the folder itself, in each run alike.
    ProcessResult result = run_process({"/bin/sh", "-c", "exec ls /proc/self/fd"});
    std::set<std::string> fds;
    std::istringstream lines(result.std_out);
    for (std::string fd; std::getline(lines, fd);) fds.insert(fd);
    return fds;
  };
  // Taken while no other spawn runs. Descriptors the test program was started with and passes on
  // show up in this list too, so they do not count as leaks.
  const std::set<std::string> alone = open_fds();
  // If ls failed, its output would be empty here and in the threads, and equal empty sets would
  // look like success.
  ASSERT_TRUE(alone.count("1") && alone.count("2"));
  std::atomic<int> leaks{0};
  std::vector<std::thread> threads;
  // 16 threads with 20 runs each make 320 spawns, many of them overlapping. leaks counts the runs
  // whose list differed, not the descriptors, and is atomic as all the threads add to it.
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (open_fds() != alone) ++leaks;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(leaks.load(), 0) << "children saw descriptors beyond";
}

}  // namespace
}  // namespace kalvoro
