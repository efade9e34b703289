#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conversion/conversion_control.h"
#include "conversion/media.h"
#include "conversion/leftovers.h"
#include "conversion/remaining_time.h"
#include "conversion/task_events.h"
#include "conversion/tasks.h"
#include "platform/process.h"

namespace kalvoro {

// What an unfinished task reports besides its record.
struct TaskProgress {
  double fraction = 0;                 // 0 to 1, never going backwards
  std::optional<double> eta_seconds;   // from the recent rate (remaining_time.h), or none
  bool running = false;                // its conversion has begun (else it waits its turn)
};

// The conversions of the service: at most max_running run at a time, the others wait
// ("PENDING") in the order they came. Each runs conversion_worker_thread on a thread of the
// queue. Tasks can be cancelled; at the end of the program every child is stopped.
class ConversionQueue {
 public:
  // The number of conversions that run at once by default: the cores the process may run on,
  // at least 2.
  static std::size_t default_max_running();

  // A task comes with its input copy and the claim of its output path (see claim_output_path),
  // both listed in leftovers; the queue removes them, and forgets them there, once the task has
  // ended, as it does with every file its conversion owns. The children of conversions run on
  // runner.
  ConversionQueue(TaskTable& tasks_db, TaskEvents& events, Leftovers& leftovers,
                  std::size_t max_running, ChildRunner& runner = system_child_runner());
  // Abandons what still runs or waits, then joins the queue's threads.
  ~ConversionQueue();
  ConversionQueue(const ConversionQueue&) = delete;
  ConversionQueue& operator=(const ConversionQueue&) = delete;

  // Queues a task whose "PENDING" record is in the table. Once abandoned, the task is failed at
  // once and its input copy removed.
  void submit(const std::string& task_id, ConversionJob job);

  enum class CancelOutcome { Cancelled, AlreadyFinished, Unknown };
  // Takes a waiting task out of the queue, or tells a running one to stop and kills its
  // children, and returns at once. when_done gets the outcome once the record is final and the
  // queue is done with the task: Cancelled ("FAILURE" with "変換をキャンセルしました。", its input
  // copy and partial GIF removed), AlreadyFinished when the task reached its own final state
  // first, Unknown when the queue never had it. It runs before cancel returns, or for a running
  // task on its worker's thread once it has wound down; never for a task that the program's end
  // abandons meanwhile. It must not throw.
  void cancel(const std::string& task_id, std::function<void(CancelOutcome)> when_done);

  // The progress of a task that waits or runs; nothing for any other.
  std::optional<TaskProgress> progress(const std::string& task_id) const;

  // For the end of the program: stops every child of the running conversions and removes the
  // input copies of running and waiting tasks and the GIFs their children were writing; the
  // records stay as they are. Later submits are failed at once.
  void abandon();

  // Runs work (a size estimate) at once on the calling thread, beside the queued tasks and
  // outside their bound, under a control that abandon() stops as it stops a running task: its
  // children killed and the files it owns removed.
  void run_beside(const std::function<void(ConversionControl&)>& work);

  // Blocks until nothing runs or waits (for tests).
  void wait_until_idle();

 private:
  struct Entry;
  class Control;
  void run_entries();
  // Takes an entry whose work has returned out of the list; gives what it may have left behind
  // for the caller to forget in leftovers_ once the lock is let go (nothing when abandon() is
  // to clear it).  EXCLUSIVE_LOCKS_REQUIRED(mutex_)
  [[nodiscard]] std::vector<std::string> leave(Entry& entry);
  // Removes the input copy and the output claim of a task that never ran, and forgets them.
  void let_go_unstarted(const ConversionJob& job);
  // Cancelled when the task's record is the cancel's failure, else AlreadyFinished.
  CancelOutcome outcome_of_cancel(const std::string& task_id) const;
  void start_thread_if_needed();  // EXCLUSIVE_LOCKS_REQUIRED(mutex_)

  TaskTable& tasks_db_;
  TaskEvents& events_;
  Leftovers& leftovers_;
  const std::size_t max_running_;
  ChildRunner& runner_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Entry> entries_;           // GUARDED_BY(mutex_): waiting and running tasks, and
                                       // runs beside them (with no task id)
  std::deque<Entry*> waiting_;         // GUARDED_BY(mutex_): in arrival order
  std::size_t idle_threads_ = 0;       // GUARDED_BY(mutex_)
  bool abandoned_ = false;             // GUARDED_BY(mutex_)
  bool abandon_done_ = false;          // GUARDED_BY(mutex_): its files are cleared
  std::vector<std::thread> threads_;   // GUARDED_BY(mutex_)
};

}  // namespace kalvoro
