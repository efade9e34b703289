#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "conversion/conversion_control.h"

namespace kalvoro::testing {

// Children that exist only in the test, which decides when each starts and ends, so that the
// order of a child's start, a stop and a kill is set by the test instead of the clock. A run
// waits until the test starts it (its on_started is then called on the run's thread) and then
// until it is finished, or killed: a kill ends it with -SIGKILL at once unless the test holds it.
// Every wait gives up after 20 s: on the test's side with nothing or false, on the run's side
// as a child that could not start, or was killed.
class FakeChildRunner : public ChildRunner {
 public:
  ProcessResult run(const std::vector<std::string>& args, const RunOptions& options) override;
  void kill(ChildHandle child) override;

  // The argument list of the n-th run asked for (from 0), once it has been asked for.
  std::optional<std::vector<std::string>> wait_for_run(std::size_t n);
  // Starts the n-th run: its on_started gets its handle; returns once that call has returned.
  bool start(std::size_t n);
  // A kill of the n-th run leaves it running until finish or release.
  void hold_after_kill(std::size_t n);
  // Ends the n-th run with result; returns once its run has returned.
  bool finish(std::size_t n, ProcessResult result);
  // Lets a held run that was killed return as killed; returns once it has returned.
  bool release(std::size_t n);
  bool killed(std::size_t n);
  // The handle that on_started got for the n-th run.
  ChildHandle handle(std::size_t n) const { return FIRST_HANDLE + static_cast<ChildHandle>(n); }

 private:
  // Far from any pid, so that a kill that went to the system instead would reach nothing.
  static constexpr ChildHandle FIRST_HANDLE = 1'000'000'000;
  struct Command {
    std::vector<std::string> args;
    bool start = false;
    bool started = false;
    bool killed = false;
    bool held = false;
    bool released = false;
    std::optional<ProcessResult> result;
    bool returned = false;
  };
  bool wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Command> commands_;  // GUARDED_BY(mutex_)
};

}  // namespace kalvoro::testing
