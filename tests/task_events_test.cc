// Waiters of a task's changes: every waiter of the task is told once, others are not, a
// withdrawn one never, and one may wait again from its own call.
#include "conversion/task_events.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kalvoro {
namespace {

class TaskEventsTest : public ::testing::Test {
 protected:
  // A waiter that counts its calls under its name.
  TaskEvents::Token wait(const std::string& task_id, const std::string& name) {
    return events_.subscribe_once(task_id, [this, name] { ++calls_[name]; });
  }

  TaskEvents events_;
  std::map<std::string, int> calls_;
};

TEST_F(TaskEventsTest, EveryWaiterOfTheTaskIsToldOnceAndNoOther) {
  wait("a", "first on a");
  wait("a", "second on a");
  wait("a", "third on a");
  wait("b", "on b");
  events_.publish("a");
  EXPECT_EQ(calls_, (std::map<std::string, int>{
                        {"first on a", 1}, {"second on a", 1}, {"third on a", 1}}));
  // Told once: a later change finds nobody waiting on a, and b's waiter still waits.
  events_.publish("a");
  EXPECT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_["first on a"], 1);
  events_.publish("b");
  EXPECT_EQ(calls_["on b"], 1);
}

TEST_F(TaskEventsTest, AWithdrawnWaiterIsNeverToldAndTheOthersStillAre) {
  wait("a", "kept before");
  const TaskEvents::Token withdrawn = wait("a", "withdrawn");
  wait("a", "kept after");
  events_.unsubscribe(withdrawn);
  events_.unsubscribe(withdrawn);  // twice, or after its call, is no harm
  events_.publish("a");
  EXPECT_EQ(calls_, (std::map<std::string, int>{{"kept before", 1}, {"kept after", 1}}));
  const TaskEvents::Token told = wait("a", "told");
  events_.publish("a");
  events_.unsubscribe(told);
  EXPECT_EQ(calls_["told"], 1);
}

TEST_F(TaskEventsTest, AWaiterMayWaitAgainFromItsOwnCall) {
  // As a long poll that finds nothing new does: it is told at the next change, not this one.
  int calls = 0;
  std::function<void()> again = [&] {
    ++calls;
    events_.subscribe_once("a", again);
  };
  events_.subscribe_once("a", again);
  events_.publish("a");
  EXPECT_EQ(calls, 1);
  events_.publish("a");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kalvoro
