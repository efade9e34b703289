/*
 * Runs real shell children through run_controlled_child and checks what becomes of them when they
 * are accepted, refused, stopped beforehand, too slow, or interrupted by an exception. A recording
 * control is given its answers before a run and asked afterwards which children it was told of,
 * and files the scripts write show how far each child got. The log is captured to check the
 * limit's error and the escaped argument list. The last test starts no child and checks only the
 * calculation of the time limit.
 */
#include "conversion/controlled_child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using kalvoro::testing::LogCapture;
using kalvoro::testing::process_has_ended;
using kalvoro::testing::read_file;
using kalvoro::testing::ScopedTempDir;

// Records what it is told; refuses children, or is stopping, when asked to.
class ToldControl : public NoControl {
 public:
  // Records the child before answering, so a refused child still counts as started and its end is
  // expected too.
  bool child_started(ChildHandle child) override {
    std::lock_guard lock(mutex_);
    started_.push_back(child);
    return !refuse_;
  }
  void child_ended(ChildHandle child) override {
    std::lock_guard lock(mutex_);
    ended_.push_back(child);
  }
  StopReason stop_reason() const override { return stop_; }

  // The tests write these two fields without the mutex, so they must be set before the run begins
  // on its other thread.
  bool refuse_ = false;
  StopReason stop_ = StopReason::None;
  // Returns a copy made under the lock, so the caller can go on using it without holding the
  // mutex.
  std::vector<ChildHandle> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<ChildHandle> ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ChildHandle> started_;
  std::vector<ChildHandle> ended_;
};

// Each script writes its pid to "$1" and, when it gets that far, "ran" to "$2".
TEST(RunControlledChild, AnnouncesStopsAndLimitsTheChild) {
  // A run counts as refused both when the control turns the child down and when the conversion was
  // stopping beforehand; the started column tells the two apart.
  const struct {
    std::string input;
    std::string script;
    bool refuse;
    StopReason stop;
    std::chrono::milliseconds limit;
    bool refused;
    bool started;    // announced to the control
    bool ran;        // got to its end
    bool timed_out;
  } cases[] = {
      {"accepted", "echo $$ > \"$1\"; echo ran > \"$2\"", false, StopReason::None,
       std::chrono::seconds(60), false, true, true, false},
      {"refused as it starts", "echo $$ > \"$1\"; sleep 30; echo ran > \"$2\"", true,
       StopReason::None, std::chrono::seconds(60), true, true, false, false},
      {"its conversion stopping already", "echo $$ > \"$1\"; echo ran > \"$2\"", false,
       StopReason::Cancelled, std::chrono::seconds(60), true, false, false, false},
      {"past its limit", "echo $$ > \"$1\"; sleep 30; echo ran > \"$2\"", false, StopReason::None,
       std::chrono::milliseconds(300), false, true, false, true},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, since a pid or ran file left by an earlier one would be taken
    // for this child's.
    ScopedTempDir dir;
    LogCapture log;
    ToldControl control;
    control.refuse_ = c.refuse;
    control.stop_ = c.stop;
    // Runs on another thread so that the wait below can give up. If it does, the future's
    // destructor still waits for the run to end before the test returns.
    auto run = std::async(std::launch::async, [&] {
      // The argument after the script becomes $0, so the two paths arrive as $1 and $2.
      return run_controlled_child({"/bin/sh", "-c", c.script, "sh", (dir / "pid").string(),
                                   (dir / "ran").string()},
                                  control, c.limit);
    });
    // Shorter than the scripts' sleep of 30 s, so a child that is left to finish its sleep fails
    // here.
    ASSERT_EQ(run.wait_for(std::chrono::seconds(15)), std::future_status::ready) << c.input;
    const ChildOutcome outcome = run.get();
    EXPECT_EQ(outcome.refused, c.refused) << c.input;
    EXPECT_EQ(outcome.result.timed_out, c.timed_out) << c.input;
    EXPECT_EQ(fs::exists(dir / "ran"), c.ran) << c.input;
    EXPECT_EQ(control.started().size(), c.started ? 1u : 0u) << c.input;
    // Every announced child must be reported as ended, in the same order; where none was started,
    // both lists are empty.
    EXPECT_EQ(control.ended(), control.started()) << c.input;
    // The script writes its pid first, so a missing file means that the shell never got to run it.
    if (!c.started) {
      EXPECT_FALSE(fs::exists(dir / "pid")) << c.input;
    } else if (!c.refused) {
      // Killed as it starts, a refused child may not get as far as writing it.
      EXPECT_EQ(std::to_string(control.started().front()) + "\n", read_file(dir / "pid"))
          << c.input;
    }
    // The 300 ms limit appears in the message as 0.3 s. The other cases must not log this line,
    // hence the comparison with timed_out below.
    const bool limit_logged =
        log.contents().find("ERROR - Stopped a child that ran longer than its limit of 0.3 s: "
                            "'/bin/sh' '-c'") != std::string::npos;
    EXPECT_EQ(limit_logged, c.timed_out) << c.input << ": " << log.contents();
  }
}

TEST(RunControlledChild, LogsTheArgumentListAtDebugWithControlCharactersEscaped) {
  LogCapture log;
  ToldControl control;
  // The newline and the escape character are real control characters here; the expected text holds
  // a backslash followed by n or x1b. The Japanese argument has to come through unchanged.
  run_controlled_child({"/bin/true", "a b", "line\nfeed", "esc\x1b[2J", "タスク"}, control,
                       std::chrono::seconds(60));
  const std::string text = log.contents();
  EXPECT_NE(text.find("DEBUG - Running '/bin/true' 'a b' 'line\\nfeed' 'esc\\x1b[2J' 'タスク'\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

// An exception thrown while the child runs must neither leave it running nor the control
// believing it runs.
TEST(RunControlledChild, AnExceptionWhileTheChildRunsEndsIt) {
  ScopedTempDir dir;
  ToldControl control;
  // The byte on stderr is what makes the callback run and throw. With exec, sleep takes over the
  // shell's process, so the recorded handle is that of the sleeping process itself.
  EXPECT_THROW(run_controlled_child({"/bin/sh", "-c", "printf x >&2; exec sleep 30"}, control,
                                    std::chrono::seconds(60),
                                    [](std::string_view) { throw std::runtime_error("reader"); }),
               std::runtime_error);
  // Has to stop the test on failure, because front() on an empty list below would be undefined.
  ASSERT_EQ(control.started().size(), 1u);
  EXPECT_EQ(control.ended(), control.started());
  EXPECT_TRUE(process_has_ended(control.started().front()));
}

TEST(ChildTimeLimit, GrowsWithTheJobAndStaysFiniteForAnyNumbers) {
  const WholeNumber fps = whole_number(15);
  const WholeNumber width = whole_number(640);
  const auto small = child_time_limit(0, 10, fps, width);
  EXPECT_GE(small, std::chrono::minutes(10));
  // Each measure of the job's size raises the limit.
  EXPECT_GT(child_time_limit(50, 10, fps, width), small);
  // Each comparison doubles one argument and keeps the others. It is strict because a limit held
  // at a common minimum would come out equal.
  EXPECT_GT(child_time_limit(0, 20, fps, width), small);
  EXPECT_GT(child_time_limit(0, 10, whole_number(30), width), small);
  EXPECT_GT(child_time_limit(0, 10, fps, whole_number(1280)), small);
  constexpr long long MOST = std::numeric_limits<long long>::max();
  // Inputs that break plain arithmetic. In the last row 1e300 times about 9.2e18 exceeds the
  // largest double, about 1.8e308, and becomes infinity; infinity times a width of 0 is not a
  // number, which compares false with any bound.
  const struct {
    std::string input;
    double start, stretch;
    WholeNumber fps, width;
  } odd[] = {
      {"negative", -5, -1, whole_number(-15), whole_number(-640)},
      {"nothing drawn", 0, 10, whole_number(0), whole_number(MOST)},
      {"not a number", std::nan(""), std::nan(""), fps, width},
      {"huge", 1e300, 1e300, whole_number(MOST), whole_number(MOST)},
      {"past the double range at no width", 0, 1e300, whole_number(MOST), whole_number(0)},
  };
  // Whatever the input, the result has to lie between ten minutes and 48 hours, both included.
  for (const auto& c : odd) {
    const auto limit = child_time_limit(c.start, c.stretch, c.fps, c.width);
    EXPECT_GE(limit, std::chrono::minutes(10)) << c.input;
    EXPECT_LE(limit, std::chrono::hours(48)) << c.input;
  }
}

}  // namespace
}  // namespace kalvoro
