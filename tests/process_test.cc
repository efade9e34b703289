/*
 * Runs real child processes, mostly small /bin/sh scripts, to check what run_process captures,
 * reports and passes on, and how kill_child stops a child. Tests that could hang start the run on
 * another thread and wait with a time limit; where they need the pid meanwhile, they get it
 * through on_started. Some tests change state shared by the whole test process, such as standard
 * input or the action for SIGINT, so they must not run at the same time as others in one process.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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
  // The pid is needed while the child is still running, when run_process has not returned yet, so
  // on_started passes it to this thread through the promise.
  std::promise<ChildHandle> started;
  auto pid = started.get_future();
  auto run = std::async(std::launch::async, [&] {
    RunOptions options;
    options.on_started = [&started](ChildHandle child) { started.set_value(child); };
    return run_process(args, options);
  });
  if (run.wait_for(limit) == std::future_status::ready) return run.get();
  kill(static_cast<pid_t>(pid.get()), SIGKILL);
  // The worker uses args and started by reference, so it has to finish before this function
  // returns.
  run.wait();
  return std::nullopt;
}

TEST(RunProcess, CapturesBothStreamsApartAndTheExitStatus) {
  // A non-zero exit is still a successful launch; launch only tells whether the program could be
  // started.
  ProcessResult result =
      run_process({"/bin/sh", "-c", "printf 'out\\n'; printf 'err' >&2; exit 3"});
  EXPECT_EQ(result.launch, Launch::Started);
  EXPECT_EQ(result.std_out, "out\n");
  EXPECT_EQ(result.std_err, "err");
  EXPECT_EQ(result.exit_status, 3);
}

TEST(RunProcess, ExitStatusOfASignalIsMinusItsNumber) {
  // "$$" is the shell's own pid, so the child itself dies of the signal. SIGTERM is 15 and gives
  // -15, which cannot be confused with an exit code, as those are never negative.
  ProcessResult result = run_process({"/bin/sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(result.launch, Launch::Started);
  EXPECT_EQ(result.exit_status, -SIGTERM);
}

TEST(RunProcess, PassesArgumentsUnchangedWithoutAShell) {
  ScopedTempDir dir;
  // The brackets make argument borders visible: an empty argument prints "[]", and one split at a
  // space would print two pairs. The script's own path is not part of "$@", so it is missing from
  // the output.
  write_script(dir / "args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  const std::vector<std::string> args = {
      (dir / "args").string(), "", "a b", "$HOME", "*", "'q'", "\"d\"", "x;echo no", "動画 1.mp4"};
  ProcessResult result = run_process(args);
  EXPECT_EQ(result.std_out, "[][a b][$HOME][*]['q'][\"d\"][x;echo no][動画 1.mp4]");
}

TEST(RunProcess, FindsABareNameOnPath) {
  ScopedTempDir dir;
  write_script(dir / "kalvoro-path-tool", "echo found \"$1\"\n");
  const char* inherited = getenv("PATH");
  // The folder goes first so that the search meets it before the inherited entries. The colon is
  // added only when something follows it, because an empty PATH entry means the current directory.
  const std::string path = dir.path().string() + (inherited ? ":" + std::string(inherited) : "");
  setenv("PATH", path.c_str(), 1);
  ProcessResult result = run_process({"kalvoro-path-tool", "x"});
  EXPECT_EQ(result.launch, Launch::Started);
  EXPECT_EQ(result.std_out, "found x\n");
}

TEST(RunProcess, ChildInheritsCurrentDirectoryEnvironmentAndStandardInput) {
  ScopedTempDir dir;
  ScopedCurrentDir current(dir.path());
  setenv("KALVORO_PROCESS_TEST", "inherited", 1);
  write_file(dir / "stdin.txt", "our stdin\n");
  // If standard input was closed, dup returns -1 and the open below may itself receive descriptor
  // 0. In that case closing file would take away the input the child is meant to read.
  const int saved = dup(STDIN_FILENO);
  const int file = open((dir / "stdin.txt").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  if (file != STDIN_FILENO) {  // it is when our stdin was closed
    dup2(file, STDIN_FILENO);
    close(file);
  }
  ProcessResult result = run_process({"/bin/sh", "-c", "pwd; echo \"$KALVORO_PROCESS_TEST\"; cat"});
  // Puts standard input back as it was before the checks, including the case where it was closed.
  if (saved >= 0) {
    dup2(saved, STDIN_FILENO);
    close(saved);
  } else {
    close(STDIN_FILENO);
  }
  // The temporary folder may be reached through a symbolic link, so its resolved path is compared
  // with what pwd prints.
  EXPECT_EQ(result.std_out, fs::canonical(dir.path()).string() + "\ninherited\nour stdin\n");
}

struct LaunchFailureCase {
  std::string name;
  std::string program;
  bool in_test_folder;  // program is a name inside the test's folder
  Launch launch;
  int error;  // whose strerror text the message carries
};

// Only ENOENT counts as NotFound. A path that leads through a plain file fails with ENOTDIR and is
// reported as CannotStart.
TEST(RunProcess, TellsAMissingProgramFromOneThatCannotStart) {
  ScopedTempDir dir;
  // Both files hold the same text and differ in the execute bit. Without it the start fails with
  // EACCES; with it the kernel gets as far as reading the file, finds no format it knows and fails
  // with ENOEXEC.
  write_file(dir / "plain.txt", "echo ran > ran.txt\n");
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
    // Names in the test's folder become full paths, since a bare "plain.txt" would be searched for
    // on PATH instead.
    const std::string program = c.in_test_folder ? (dir / c.program).string() : c.program;
    ProcessResult result = run_process({program});
    EXPECT_EQ(result.launch, c.launch) << c.name;
    EXPECT_NE(result.launch_error.find(strerror(c.error)), std::string::npos)
        << c.name << ": " << result.launch_error;
    EXPECT_FALSE(fs::exists(dir / "ran.txt")) << c.name;
  }
}

TEST(RunProcess, ReadsManyMegabytesOnBothStreamsKeepingOnlyTheirTails) {
  // The amounts are far larger than a pipe can hold, so a child blocks as soon as one stream is
  // not being read. Having each stream go first in one script catches a reader that drains one to
  // its end before turning to the other.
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
    ASSERT_EQ(result->std_out.size(), CHILD_OUTPUT_KEEP_BYTES) << c.input;
    ASSERT_EQ(result->std_err.size(), CHILD_OUTPUT_KEEP_BYTES) << c.input;
    // The tail is what was written last.
    EXPECT_TRUE(result->std_out.ends_with("OUT")) << c.input;
    EXPECT_TRUE(result->std_err.ends_with("ERR")) << c.input;
    // Kept and dropped bytes must add up to what was written: 5 * 1000000 zeros plus the 3 letters
    // of "OUT" make 5000003, and 5 * 1200000 plus "ERR" make 6000003.
    EXPECT_EQ(result->std_out_dropped + result->std_out.size(), 5000003u) << c.input;
    EXPECT_EQ(result->std_err_dropped + result->std_err.size(), 6000003u) << c.input;
    EXPECT_EQ(result->exit_status, 0) << c.input;
  }
}

TEST(RunProcess, ShortOutputIsKeptWholeWithNothingDropped) {
  // This holds only while CHILD_OUTPUT_KEEP_BYTES is at least 65536.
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
  // The callback fills this during the run, and the test reads it only after run.get() has
  // returned, so it needs no lock.
  std::string seen;
  RunOptions options;
  options.on_error_output = [&](std::string_view piece) {
    seen += piece;
    // Testing the collected text instead of the piece works however the output is divided.
    // Creating the file releases the child's loop; if pieces were held until the child exits,
    // neither side could go on. The "\r" endings also show that delivery does not wait for a
    // newline.
    if (seen == "first\r") write_file(go, "");
  };
  auto run = std::async(std::launch::async,
                        [&] { return run_process({(dir / "chatty").string()}, options); });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the first piece never reached the caller while the child ran";
  ProcessResult done = run.get();
  EXPECT_EQ(seen, "first\rsecond\r");
  EXPECT_EQ(done.std_err, "first\rsecond\r");
}

TEST(RunProcess, ChildStartsWithNoBlockedSignalsAndDefaultActions) {
  // The caller blocks SIGTERM and ignores SIGINT, as the server's signal thread set-up does.
  sigset_t term, previous_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // The mask belongs to the calling thread, and a child starts with the mask of the thread that
  // spawns it. An ignored signal also stays ignored across exec, so run_process has to undo both
  // for the child.
  pthread_sigmask(SIG_BLOCK, &term, &previous_mask);
  struct sigaction ignore {}, previous_int {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &previous_int);
  ProcessResult result =
      run_process({"/bin/sh", "-c", "grep -E '^(SigBlk|SigIgn):' /proc/self/status"});
  // Both settings are restored before the checks, so a failing ASSERT cannot leave them changed
  // for later tests.
  sigaction(SIGINT, &previous_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  EXPECT_NE(result.std_out.find("SigBlk:\t0000000000000000"), std::string::npos) << result.std_out;
  // Bit 2 (SIGINT) must be clear in the ignored set.
  const std::size_t at = result.std_out.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << result.std_out;
  // The label with its tab is 8 characters long and 16 hex digits follow. Signal n has the mask 1
  // << (n - 1), so SIGINT, number 2, is tested with the value 2. Other signals in the set do not
  // affect the result.
  const unsigned long long ignored = std::stoull(result.std_out.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGINT - 1)), 0u) << result.std_out;
}

TEST(RunProcess, WithoutCaptureTheChildWritesToOurStandardOutput) {
  ScopedTempDir dir;
  // Text still in the stdio buffer would otherwise be written after the switch and land in the
  // file.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int file = open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  dup2(file, STDOUT_FILENO);
  close(file);
  RunOptions options;
  options.capture_output = false;
  ProcessResult result = run_process({"/bin/sh", "-c", "echo to-our-stdout"}, options);
  // Standard output comes back before the checks, so that their failure messages go to the real
  // output and not into the file.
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
  // The shell prints its own pid, so equality shows that the handle names the program itself and
  // not a process in between.
  ProcessResult result = run_process({"/bin/sh", "-c", "echo $$"}, options);
  EXPECT_EQ(result.std_out, std::to_string(seen) + "\n");
}

TEST(KillChild, StopsTheChildAndReturnsOnceItIsDead) {
  std::promise<ChildHandle> started;
  auto pid_future = started.get_future();
  auto run = std::async(std::launch::async, [&] {
    RunOptions options;
    options.on_started = [&started](ChildHandle child) { started.set_value(child); };
    // With exec, sleep takes over the shell's pid. Without it, killing the shell could leave sleep
    // holding the output pipes for up to 30 seconds, longer than the wait below allows.
    return run_process({"/bin/sh", "-c", "exec sleep 30"}, options);
  });
  const ChildHandle pid = pid_future.get();
  kill_child(pid);
  // Checked before waiting for the run, because the child must already be dead when kill_child
  // returns.
  EXPECT_TRUE(process_has_ended(pid)) << "state " << process_state(pid);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // run_process must still get the real status although kill_child acted on the same child:
  // SIGKILL is 9, so -9.
  EXPECT_EQ(run.get().exit_status, -SIGKILL);
}

TEST(KillChild, LeavesAReapedPidAlone) {
  ChildHandle finished = 0;
  RunOptions options;
  options.on_started = [&finished](ChildHandle child) { finished = child; };
  run_process({"/bin/sh", "-c", "exit 0"}, options);
  // The pid is no child of ours any more; nothing must be signalled or waited for.
  auto killed = std::async(std::launch::async, [finished] { kill_child(finished); });
  EXPECT_EQ(killed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Each child lists its open descriptors; pipes of spawns running at the same time on other
// threads must never show up among them.
TEST(RunProcess, ConcurrentSpawnsDoNotLeakPipesIntoEachOther) {
  auto open_fds = [] {
    // Through exec, ls is the child itself, so "self" refers to it. The list includes the
    // descriptor ls opens to read the folder; the lone run has it too, so it cancels out in the
    // comparison.
    ProcessResult result = run_process({"/bin/sh", "-c", "exec ls /proc/self/fd"});
    std::set<std::string> fds;
    std::istringstream lines(result.std_out);
    for (std::string fd; std::getline(lines, fd);) fds.insert(fd);
    return fds;
  };
  // Taken before other threads start, this is the baseline: descriptors that children inherit
  // anyway are in it and do not count as leaks.
  const std::set<std::string> alone = open_fds();
  // Rules out an empty baseline: if ls failed every time, the empty sets would be equal and the
  // test would pass without checking anything.
  ASSERT_TRUE(alone.count("1") && alone.count("2"));
  std::atomic<int> leaks{0};
  std::vector<std::thread> threads;
  // 16 threads with 20 runs each make 320 spawns, so that many pipes are opened while another
  // thread is starting a child.
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (open_fds() != alone) ++leaks;
      }
    });
  }
  // The threads use alone, leaks and open_fds by reference, so they are joined before the count is
  // read and those go out of scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(leaks.load(), 0) << "children saw descriptors beyond";
}

}  // namespace
}  // namespace kalvoro
