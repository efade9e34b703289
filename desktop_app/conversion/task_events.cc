/*
 * Keeps one-shot callbacks per task id. Subscribing enters a token in both maps, and withdrawing
 * or publishing removes it from both, under one lock, so the maps stay in step.
 */
#include "conversion/task_events.h"

#include <utility>
#include <vector>

namespace kalvoro {

TaskEvents::Token TaskEvents::subscribe_once(const std::string& task_id, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  const Token token = next_token_++;
  waiters_.emplace(token, Waiter{task_id, std::move(fn)});
  by_task_.emplace(task_id, token);
  return token;
}

void TaskEvents::unsubscribe(Token token) {
  std::lock_guard lock(mutex_);
  auto waiter = waiters_.find(token);
  if (waiter == waiters_.end()) return;
  auto [first, last] = by_task_.equal_range(waiter->second.task_id);
  for (auto it = first; it != last; ++it) {
    if (it->second == token) {
      by_task_.erase(it);
      break;
    }
  }
  waiters_.erase(waiter);
}

void TaskEvents::publish(const std::string& task_id) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    auto [first, last] = by_task_.equal_range(task_id);
    for (auto it = first; it != last; ++it) {
      // No end check is needed, since a token listed in by_task_ also has its waiter here.
      auto waiter = waiters_.find(it->second);
      due.push_back(std::move(waiter->second.fn));
      waiters_.erase(waiter);
    }
    by_task_.erase(first, last);
  }
  // The lock is free by now, so a callback may subscribe again without deadlock. Once moved into
  // due, a callback runs even if it is unsubscribed meanwhile.
  for (auto& fn : due) fn();
}

}  // namespace kalvoro
