// Telling whether the process that wrote a record still runs, its id reused or not.
#include "platform/process_identity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kalvoro {
namespace {

TEST(ProcessRuns, OnlyTheSameProcessStillRunning) {
  const std::string self = this_process_identity();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(this_process_id(), static_cast<long>(::getpid()));

  // Start times count in clock ticks: a child forked within this process's first tick would
  // share its start, which no reused id can.
  ::usleep(static_cast<useconds_t>(2'000'000 / ::sysconf(_SC_CLK_TCK)));
  const pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(other, 0);
  const bool other_runs_as_itself = process_runs(other, "");
  const bool other_runs_as_this_one = process_runs(other, self);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);

  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);  // ended, not yet reaped
  const bool zombie_runs = process_runs(zombie, "");
  ::waitpid(zombie, nullptr, 0);

  const struct {
    const char* input;
    long pid;
    std::string identity;
    bool runs;
  } cases[] = {
      {"this process", this_process_id(), self, true},
      {"this process, identity unknown", this_process_id(), "", true},
      {"another process with this id before", this_process_id(), self + "0", false},
      {"a reaped child", zombie, "", false},
      {"no id", 0, "", false},
      {"a negative id", -1, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(process_runs(c.pid, c.identity), c.runs) << c.input;
  EXPECT_FALSE(zombie_runs) << "a zombie";
  EXPECT_TRUE(other_runs_as_itself);
  EXPECT_FALSE(other_runs_as_this_one) << "another process took this one's identity";
}

}  // namespace
}  // namespace kalvoro
