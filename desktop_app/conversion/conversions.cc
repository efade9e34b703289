#include "conversion/conversions.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "conversion/conversion_worker.h"
#include "conversion/output_claims.h"
#include "platform/core_count.h"
#include "platform/failure.h"
#include "platform/file_status.h"
#include "platform/log.h"
#include "platform/path_rules.h"

namespace kalvoro {
namespace {

using Clock = std::chrono::steady_clock;

// Waiters hear of progress at most this often: ffmpeg may tell of every frame it decodes.
constexpr std::chrono::milliseconds PROGRESS_TOLD_EVERY{200};
// How long the end of the program waits for running work to see that it is to stop.
constexpr std::chrono::seconds LONGEST_ABANDON_WAIT{2};

}  // namespace

struct ConversionQueue::Entry {
  std::string task_id;
  ConversionJob job;
  bool running = false;
  bool ended = false;  // its worker has returned, after the program's end began
  StopReason stop = StopReason::None;
  std::set<ChildHandle> children;
  std::vector<std::string> owned_files;  // besides the input copy and the output's claim
  std::vector<std::function<void(CancelOutcome)>> cancel_waiters;
  double fraction = 0;
  RemainingTime remaining;
  Clock::time_point progress_told_at{};

  // What its work may leave behind: the task's input copy and output claim (a run beside the
  // queue has neither), then the files its conversion owns.
  std::vector<std::string> left_paths() const {
    std::vector<std::string> paths;
    if (!task_id.empty()) paths = {job.input_path, temporary_path_for(job.output_path)};
    paths.insert(paths.end(), owned_files.begin(), owned_files.end());
    return paths;
  }
};

// The queue's side of one running conversion.
class ConversionQueue::Control : public ConversionControl {
 public:
  Control(ConversionQueue& queue, Entry& entry) : queue_(queue), entry_(entry) {}

  ChildRunner& runner() override { return queue_.runner_; }
  bool child_started(ChildHandle child) override {
    std::lock_guard lock(queue_.mutex_);
    if (entry_.stop != StopReason::None) return false;
    entry_.children.insert(child);
    return true;
  }
  void child_ended(ChildHandle child) override {
    std::lock_guard lock(queue_.mutex_);
    entry_.children.erase(child);
  }
  StopReason stop_reason() const override {
    std::lock_guard lock(queue_.mutex_);
    return entry_.stop;
  }
  void owns_file(const std::string& path) override {
    queue_.leftovers_.add(path);
    std::lock_guard lock(queue_.mutex_);
    entry_.owned_files.push_back(path);
  }
  void pace_changes(bool timed) override {
    std::lock_guard lock(queue_.mutex_);
    entry_.remaining.pace_changes(timed);
  }
  void progress(double fraction) override {
    {
      std::lock_guard lock(queue_.mutex_);
      if (fraction <= entry_.fraction) return;
      entry_.fraction = fraction;
      const Clock::time_point now = Clock::now();
      entry_.remaining.reached(fraction, now);
      if (now - entry_.progress_told_at < PROGRESS_TOLD_EVERY) return;
      entry_.progress_told_at = now;
    }
    queue_.events_.publish(entry_.task_id);
  }

 private:
  ConversionQueue& queue_;
  Entry& entry_;
};

std::size_t ConversionQueue::default_max_running() {
  return std::max<std::size_t>(2, usable_core_count());
}

ConversionQueue::ConversionQueue(TaskTable& tasks_db, TaskEvents& events, Leftovers& leftovers,
                                 std::size_t max_running, ChildRunner& runner)
    : tasks_db_(tasks_db),
      events_(events),
      leftovers_(leftovers),
      max_running_(std::max<std::size_t>(1, max_running)),
      runner_(runner) {}

ConversionQueue::~ConversionQueue() {
  abandon();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  changed_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void ConversionQueue::submit(const std::string& task_id, ConversionJob job) {
  std::string refusal;  // the user message when nobody will run the task
  std::optional<Failure> thread_failure;
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) {
      refusal = CANCELLED_MESSAGE;  // the program is ending
    } else {
      Entry& entry = entries_.emplace_back();
      entry.task_id = task_id;
      entry.job = job;
      waiting_.push_back(&entry);
      try {
        start_thread_if_needed();
        changed_.notify_all();
        return;
      } catch (const std::system_error&) {
        // With a thread left, the task waits its turn; without one nothing would ever run it.
        if (!threads_.empty()) return;
        thread_failure = current_failure();
        waiting_.pop_back();
        entries_.pop_back();
        refusal = conversion_error_message("Thread");
      }
    }
  }
  if (thread_failure) {
    app_logger().error("Conversion failed for task " + task_id + ". Input: " +
                           log_value(job.input_path),
                       *thread_failure);
  }
  tasks_db_.finish_with_failure(task_id, refusal);
  let_go_unstarted(job);
  events_.publish(task_id);
}

void ConversionQueue::let_go_unstarted(const ConversionJob& job) {
  remove_input_copy(job.input_path);
  release_output_path(job.output_path);
  leftovers_.forget(job.input_path);
  leftovers_.forget(temporary_path_for(job.output_path));
}

void ConversionQueue::start_thread_if_needed() {
  // Every waiting task needs a thread of its own, up to the bound.
  if (waiting_.size() <= idle_threads_ || threads_.size() >= max_running_) return;
  threads_.emplace_back([this] { run_entries(); });
  ++idle_threads_;
}

void ConversionQueue::run_entries() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return abandoned_ || !waiting_.empty(); });
    if (abandoned_) {
      --idle_threads_;
      return;
    }
    Entry& entry = *waiting_.front();
    waiting_.pop_front();
    --idle_threads_;
    entry.running = true;
    lock.unlock();

    Control control(*this, entry);
    conversion_worker_thread(tasks_db_, entry.task_id, entry.job, control);

    lock.lock();
    const bool abandoned = entry.stop == StopReason::Abandoned;
    const std::string task_id = entry.task_id;
    std::vector<std::function<void(CancelOutcome)>> cancel_waiters;
    cancel_waiters.swap(entry.cancel_waiters);
    const std::vector<std::string> done_with = leave(entry);
    ++idle_threads_;
    changed_.notify_all();
    lock.unlock();
    for (const std::string& path : done_with) leftovers_.forget(path);
    if (!abandoned) {
      events_.publish(task_id);
      if (!cancel_waiters.empty()) {
        const CancelOutcome outcome = outcome_of_cancel(task_id);
        for (const auto& when_done : cancel_waiters) when_done(outcome);
      }
    }
    lock.lock();
  }
}

void ConversionQueue::cancel(const std::string& task_id,
                             std::function<void(CancelOutcome)> when_done) {
  std::unique_lock lock(mutex_);
  auto entry = std::find_if(entries_.begin(), entries_.end(),
                            [&task_id](const Entry& e) { return e.task_id == task_id; });
  if (task_id.empty() || entry == entries_.end()) {
    lock.unlock();
    std::optional<ordered_json> record = tasks_db_.copy_one(task_id);
    when_done(record ? CancelOutcome::AlreadyFinished : CancelOutcome::Unknown);
    return;
  }
  if (!entry->running) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &*entry));
    const ConversionJob job = std::move(entry->job);
    entries_.erase(entry);
    changed_.notify_all();
    lock.unlock();
    const bool cancelled = tasks_db_.finish_with_failure(task_id, CANCELLED_MESSAGE);
    if (cancelled) app_logger().info("Task " + task_id + " cancelled by the user.");
    let_go_unstarted(job);
    events_.publish(task_id);
    when_done(cancelled ? CancelOutcome::Cancelled : CancelOutcome::AlreadyFinished);
    return;
  }
  if (entry->stop == StopReason::None) entry->stop = StopReason::Cancelled;
  // The worker finishes the record (the first final state wins) and answers when it leaves.
  entry->cancel_waiters.push_back(std::move(when_done));
  const std::set<ChildHandle> children = entry->children;
  lock.unlock();
  // Outside the lock: a child that ends meanwhile is left alone by the runner, and one that
  // starts meanwhile is refused as the entry is stopping.
  for (ChildHandle child : children) runner_.kill(child);
}

ConversionQueue::CancelOutcome ConversionQueue::outcome_of_cancel(const std::string& task_id) const {
  std::optional<ordered_json> record = tasks_db_.copy_one(task_id);
  const bool cancelled = record && record->is_object() &&
                         record->value("error", "") == CANCELLED_MESSAGE &&
                         record->value("state", "") == STATE_FAILURE;
  return cancelled ? CancelOutcome::Cancelled : CancelOutcome::AlreadyFinished;
}

std::optional<TaskProgress> ConversionQueue::progress(const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    if (!task_id.empty() && entry.task_id == task_id) {
      return TaskProgress{entry.fraction, entry.remaining.seconds_left(Clock::now()),
                          entry.running};
    }
  }
  return std::nullopt;
}

void ConversionQueue::abandon() {
  std::unique_lock lock(mutex_);
  if (abandoned_) return;
  abandoned_ = true;
  std::vector<ChildHandle> children;
  for (Entry& entry : entries_) {
    entry.stop = StopReason::Abandoned;
    children.insert(children.end(), entry.children.begin(), entry.children.end());
  }
  waiting_.clear();
  lock.unlock();
  for (ChildHandle child : children) runner_.kill(child);
  lock.lock();
  // A child that started just as the end came is known a moment later, when its worker is told
  // to stop and kills it: the files go once every running worker has returned, or after a short
  // wait should one not.
  changed_.wait_for(lock, LONGEST_ABANDON_WAIT, [this] {
    return std::all_of(entries_.begin(), entries_.end(),
                       [](const Entry& entry) { return !entry.running || entry.ended; });
  });
  std::vector<std::string> cleared;
  for (Entry& entry : entries_) {
    for (const std::string& path : entry.left_paths()) {
      std::error_code ignored;
      std::filesystem::remove_all(utf8_path(path), ignored);
      cleared.push_back(path);
    }
  }
  std::erase_if(entries_, [](const Entry& entry) { return !entry.running || entry.ended; });
  abandon_done_ = true;
  changed_.notify_all();
  lock.unlock();
  for (const std::string& path : cleared) leftovers_.forget(path);
}

std::vector<std::string> ConversionQueue::leave(Entry& entry) {
  changed_.notify_all();
  // Once the end began, what the entry leaves behind is for abandon() to clear.
  if (entry.stop == StopReason::Abandoned && !abandon_done_) {
    entry.ended = true;
    return {};
  }
  std::vector<std::string> paths = entry.left_paths();
  entries_.remove_if([&entry](const Entry& e) { return &e == &entry; });
  return paths;
}

void ConversionQueue::run_beside(const std::function<void(ConversionControl&)>& work) {
  Entry* entry;
  {
    std::lock_guard lock(mutex_);
    entry = &entries_.emplace_back();
    entry->running = true;
    if (abandoned_) entry->stop = StopReason::Abandoned;
  }
  Control control(*this, *entry);
  const auto leave = [this, entry] {
    std::vector<std::string> done_with;
    {
      std::lock_guard lock(mutex_);
      done_with = this->leave(*entry);
    }
    for (const std::string& path : done_with) leftovers_.forget(path);
  };
  try {
    work(control);
  } catch (...) {
    leave();
    throw;
  }
  leave();
}

void ConversionQueue::wait_until_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return entries_.empty(); });
}

}  // namespace kalvoro
