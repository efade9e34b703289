#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kalvoro {

// How a pool's threads share the processor with the program's other threads.
enum class PoolPriority {
  Normal,
  // Below the others: work that may take long yields to work a user waits on. The threads and
  // child processes a pool thread starts take the same priority (on Linux; on Windows only the
  // pool's own threads are lowered).
  Background,
};

// A fixed number of threads that run posted jobs in the order they were posted: at most that
// many run at once, and a job posted while all are busy waits its turn holding no thread. The
// destructor runs the jobs already posted, then joins the threads.
class WorkPool {
 public:
  explicit WorkPool(std::size_t threads, PoolPriority priority = PoolPriority::Normal);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void post(std::function<void()> job);

 private:
  void run(PoolPriority priority);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // GUARDED_BY(mutex_)
  bool stopping_ = false;                   // GUARDED_BY(mutex_)
  std::vector<std::thread> threads_;
};

}  // namespace kalvoro
