#include "platform/core_count.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "conversion/conversions.h"

namespace kalvoro {
namespace {

// A process pinned to some cores (taskset, a container's cpuset) may use those alone: every
// count of parallel work follows them, not the machine.
TEST(UsableCoreCount, FollowsTheCoresTheProcessIsPinnedTo) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int allowed = CPU_COUNT(&all);
  const struct {
    std::string input;
    int pinned;  // the first this many allowed cores; 0: all of them
    std::size_t cores;
    std::size_t conversions;
  } cases[] = {
      {"one core", 1, 1, 2},
      {"three cores", 3, 3, 3},
      {"every allowed core", 0, static_cast<std::size_t>(allowed),
       std::max<std::size_t>(2, allowed)},
  };
  for (const auto& c : cases) {
    if (c.pinned > allowed) continue;  // a machine with fewer cores cannot show this one
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && (c.pinned == 0 || taken < c.pinned); ++cpu) {
      if (!CPU_ISSET(cpu, &all)) continue;
      CPU_SET(cpu, &pinned);
      ++taken;
    }
    std::size_t cores = 0, conversions = 0;
    // On a thread of its own: the affinity is the calling thread's, and ours stays as it was.
    std::thread([&] {
      ASSERT_EQ(sched_setaffinity(0, sizeof pinned, &pinned), 0);
      cores = usable_core_count();
      conversions = ConversionQueue::default_max_running();
    }).join();
    EXPECT_EQ(cores, c.cores) << c.input;
    EXPECT_EQ(conversions, c.conversions) << c.input;
  }
}

}  // namespace
}  // namespace kalvoro
