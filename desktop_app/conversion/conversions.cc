#include "conversion/conversions.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "conversion/conversion_worker.h"
#include "platform/failure.h"
#include "platform/file_status.h"
#include "platform/log.h"
#include "platform/path_rules.h"

namespace kalvoro {
namespace {

using Clock = std::chrono::steady_clock;

// Before this much work the rate says little about the time left.
constexpr std::chrono::milliseconds ETA_AFTER{500};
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
  std::vector<std::string> owned_files;  // besides the input copy
  std::vector<std::pair<std::string, std::string>> kept_aside;  // (aside, original)
  double fraction = 0;
  Clock::time_point started_at;
  std::optional<double> eta_seconds;
};

// The queue's side of one running conversion.
class ConversionQueue::Control : public ConversionControl {
 public:
  Control(ConversionQueue& queue, Entry& entry) : queue_(queue), entry_(entry) {}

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
    std::lock_guard lock(queue_.mutex_);
    entry_.owned_files.push_back(path);
  }
  void keeps_aside(const std::string& aside, const std::string& original) override {
    std::lock_guard lock(queue_.mutex_);
    entry_.kept_aside.emplace_back(aside, original);
  }
  void progress(double fraction) override {
    {
      std::lock_guard lock(queue_.mutex_);
      if (fraction <= entry_.fraction) return;
      entry_.fraction = fraction;
      const auto elapsed = Clock::now() - entry_.started_at;
      if (elapsed >= ETA_AFTER && fraction > 0) {
        const double seconds = std::chrono::duration<double>(elapsed).count();
        entry_.eta_seconds = seconds * (1 - fraction) / fraction;
      }
    }
    queue_.events_.publish(entry_.task_id);
  }

 private:
  ConversionQueue& queue_;
  Entry& entry_;
};

std::size_t ConversionQueue::default_max_running() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

ConversionQueue::ConversionQueue(TaskTable& tasks_db, TaskEvents& events, OutputClaims& claims,
                                 std::size_t max_running)
    : tasks_db_(tasks_db),
      events_(events),
      claims_(claims),
      max_running_(std::max<std::size_t>(1, max_running)) {}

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
  remove_input_copy(job.input_path);
  claims_.release(job.output_path);
  events_.publish(task_id);
}

void ConversionQueue::number_again_if_taken(Entry& entry) {
  if (entry.job.unnumbered_name.empty() || !entry_exists(entry.job.output_path)) return;
  const std::string taken = entry.job.output_path;
  std::optional<std::string> path =
      claims_.claim(parent_path(taken), entry.job.unnumbered_name, /*overwrite=*/false);
  if (!path) return;
  claims_.release(taken);
  {
    std::lock_guard lock(mutex_);
    entry.job.output_path = *path;
  }
  tasks_db_.insert(entry.task_id, *path);
  app_logger().warning("Task " + entry.task_id + ": " + log_value(taken) +
                       " was made by another program meanwhile; the GIF goes to " +
                       log_value(*path) + ".");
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
    entry.started_at = Clock::now();
    lock.unlock();
    number_again_if_taken(entry);

    Control control(*this, entry);
    conversion_worker_thread(tasks_db_, entry.task_id, entry.job, control);

    claims_.release(entry.job.output_path);
    lock.lock();
    const bool abandoned = entry.stop == StopReason::Abandoned;
    const std::string task_id = entry.task_id;
    leave(entry);
    ++idle_threads_;
    changed_.notify_all();
    if (!abandoned) {
      lock.unlock();
      events_.publish(task_id);
      lock.lock();
    }
  }
}

ConversionQueue::CancelOutcome ConversionQueue::cancel(const std::string& task_id) {
  std::unique_lock lock(mutex_);
  auto entry = std::find_if(entries_.begin(), entries_.end(),
                            [&task_id](const Entry& e) { return e.task_id == task_id; });
  if (task_id.empty() || entry == entries_.end()) {
    lock.unlock();
    std::optional<ordered_json> record = tasks_db_.copy_one(task_id);
    return record ? CancelOutcome::AlreadyFinished : CancelOutcome::Unknown;
  }
  if (!entry->running) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &*entry));
    const std::string input_path = entry->job.input_path;
    const std::string output_path = entry->job.output_path;
    entries_.erase(entry);
    changed_.notify_all();
    lock.unlock();
    claims_.release(output_path);
    const bool cancelled = tasks_db_.finish_with_failure(task_id, CANCELLED_MESSAGE);
    if (cancelled) app_logger().info("Task " + task_id + " cancelled by the user.");
    remove_input_copy(input_path);
    events_.publish(task_id);
    return cancelled ? CancelOutcome::Cancelled : CancelOutcome::AlreadyFinished;
  }
  if (entry->stop == StopReason::None) entry->stop = StopReason::Cancelled;
  for (ChildHandle child : entry->children) kill_child(child);
  // The worker finishes the record; the first final state wins.
  const Entry* running = &*entry;
  changed_.wait(lock, [this, running] {
    return std::none_of(entries_.begin(), entries_.end(),
                        [running](const Entry& e) { return &e == running; });
  });
  lock.unlock();
  std::optional<ordered_json> record = tasks_db_.copy_one(task_id);
  const bool cancelled = record && record->is_object() && record->value("error", "") == CANCELLED_MESSAGE &&
                         record->value("state", "") == STATE_FAILURE;
  return cancelled ? CancelOutcome::Cancelled : CancelOutcome::AlreadyFinished;
}

std::optional<TaskProgress> ConversionQueue::progress(const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    if (!task_id.empty() && entry.task_id == task_id) {
      return TaskProgress{entry.fraction, entry.eta_seconds};
    }
  }
  return std::nullopt;
}

void ConversionQueue::abandon() {
  std::unique_lock lock(mutex_);
  if (abandoned_) return;
  abandoned_ = true;
  for (Entry& entry : entries_) {
    entry.stop = StopReason::Abandoned;
    for (ChildHandle child : entry.children) kill_child(child);
  }
  waiting_.clear();
  // A child that started just as the end came is known a moment later, when its worker is told
  // to stop and kills it: the files go once every running worker has returned, or after a short
  // wait should one not.
  changed_.wait_for(lock, LONGEST_ABANDON_WAIT, [this] {
    return std::all_of(entries_.begin(), entries_.end(),
                       [](const Entry& entry) { return !entry.running || entry.ended; });
  });
  for (Entry& entry : entries_) {
    std::error_code ignored;
    std::filesystem::remove(utf8_path(entry.job.input_path), ignored);
    for (const std::string& file : entry.owned_files) {
      std::filesystem::remove(utf8_path(file), ignored);
    }
    for (const auto& [aside, original] : entry.kept_aside) {
      std::filesystem::rename(utf8_path(aside), utf8_path(original), ignored);
    }
  }
  std::erase_if(entries_, [](const Entry& entry) { return !entry.running || entry.ended; });
  abandon_done_ = true;
  changed_.notify_all();
}

void ConversionQueue::leave(Entry& entry) {
  // Once the end began, what the entry leaves behind is for abandon() to clear.
  if (entry.stop == StopReason::Abandoned && !abandon_done_) {
    entry.ended = true;
  } else {
    entries_.remove_if([&entry](const Entry& e) { return &e == &entry; });
  }
  changed_.notify_all();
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
    std::lock_guard lock(mutex_);
    this->leave(*entry);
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
