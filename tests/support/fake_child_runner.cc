/*
 * Plays child processes for tests by blocking the thread in run() until another thread moves the
 * matching Command along. Both sides share commands_ under mutex_ and wake each other through one
 * condition variable. A run goes from asked for to started, then ends by a result or a kill and is
 * marked returned. start(), finish() and release() block until the run has answered or the wait
 * times out.
 */
#include "support/fake_child_runner.h"

#include <signal.h>

#include <chrono>

namespace kalvoro::testing {

bool FakeChildRunner::wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
  return changed_.wait_for(lock, std::chrono::seconds(20), done);
}

ProcessResult FakeChildRunner::run(const std::vector<std::string>& args,
                                   const RunOptions& options) {
  std::unique_lock lock(mutex_);
  // Runs are numbered in the order they get the lock, and commands_ never shrinks, so n stays
  // valid while the lock is dropped and retaken.
  const std::size_t n = commands_.size();
  commands_.emplace_back().args = args;
  changed_.notify_all();
  if (!wait(lock, [&] { return commands_[n].start; })) {
    ProcessResult never;
    never.launch = ProcessResult::Launch::CannotStart;
    never.launch_error = "the test never started it";
    commands_[n].returned = true;
    return never;
  }
  // on_started is called without the lock: a callback that calls kill() would otherwise lock
  // mutex_ twice on one thread.
  lock.unlock();
  if (options.on_started) options.on_started(handle(n));
  lock.lock();
  commands_[n].started = true;
  changed_.notify_all();
  // A test that never ends it gets it killed.
  wait(lock, [&] {
    const Command& c = commands_[n];
    return c.result || (c.killed && (!c.held || c.released));
  });
  Command& command = commands_[n];
  ProcessResult result;
  // A result wins over a kill: a held run that was killed and then finished returns the result,
  // not -SIGKILL.
  if (command.result) {
    result = *command.result;
  } else {
    result.exit_status = -SIGKILL;
  }
  command.returned = true;
  changed_.notify_all();
  return result;
}

void FakeChildRunner::kill(ChildHandle child) {
  std::lock_guard lock(mutex_);
  const auto n = static_cast<std::size_t>(child - FIRST_HANDLE);
  // A kill that comes after the run has returned changes nothing, so killed() stays false for it.
  if (child < FIRST_HANDLE || n >= commands_.size() || commands_[n].returned) return;
  commands_[n].killed = true;
  changed_.notify_all();
}

std::optional<std::vector<std::string>> FakeChildRunner::wait_for_run(std::size_t n) {
  std::unique_lock lock(mutex_);
  if (!wait(lock, [&] { return commands_.size() > n; })) return std::nullopt;
  return commands_[n].args;
}

bool FakeChildRunner::start(std::size_t n) {
  std::unique_lock lock(mutex_);
  if (!wait(lock, [&] { return commands_.size() > n; })) return false;
  commands_[n].start = true;
  changed_.notify_all();
  return wait(lock, [&] { return commands_[n].started; });
}

void FakeChildRunner::hold_after_kill(std::size_t n) {
  std::unique_lock lock(mutex_);
  if (wait(lock, [&] { return commands_.size() > n; })) commands_[n].held = true;
}

bool FakeChildRunner::finish(std::size_t n, ProcessResult result) {
  std::unique_lock lock(mutex_);
  if (!wait(lock, [&] { return commands_.size() > n; })) return false;
  commands_[n].result = std::move(result);
  changed_.notify_all();
  return wait(lock, [&] { return commands_[n].returned; });
}

bool FakeChildRunner::release(std::size_t n) {
  std::unique_lock lock(mutex_);
  if (!wait(lock, [&] { return commands_.size() > n && commands_[n].killed; })) return false;
  commands_[n].released = true;
  changed_.notify_all();
  return wait(lock, [&] { return commands_[n].returned; });
}

bool FakeChildRunner::killed(std::size_t n) {
  std::unique_lock lock(mutex_);
  return commands_.size() > n && commands_[n].killed;
}

}  // namespace kalvoro::testing
