#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kalvoro {

// Tells waiters (long polls) at once that a task's record or progress has changed.
class TaskEvents {
 public:
  using Token = std::uint64_t;

  // fn runs once, on the publishing thread, at the next change of task_id, unless withdrawn.
  Token subscribe_once(const std::string& task_id, std::function<void()> fn);
  void unsubscribe(Token token);
  // Runs and drops the waiters of task_id (outside the lock).
  void publish(const std::string& task_id);

 private:
  struct Waiter {
    std::string task_id;
    std::function<void()> fn;
  };
  std::mutex mutex_;
  Token next_token_ = 1;                // GUARDED_BY(mutex_)
  std::map<Token, Waiter> waiters_;     // GUARDED_BY(mutex_)
  std::multimap<std::string, Token> by_task_;  // GUARDED_BY(mutex_)
};

}  // namespace kalvoro
