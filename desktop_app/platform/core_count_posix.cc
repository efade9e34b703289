#include "platform/core_count.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace kalvoro {

std::size_t usable_core_count() {
  const std::size_t machine = std::max(1U, std::thread::hardware_concurrency());
#ifdef __linux__
  // Sized for the machine's cores, past the 1024 of a plain cpu_set_t when it has more.
  const std::size_t set_cores = std::max<std::size_t>(machine, CPU_SETSIZE);
  cpu_set_t* set = CPU_ALLOC(set_cores);
  if (set == nullptr) return machine;
  const std::size_t size = CPU_ALLOC_SIZE(set_cores);
  CPU_ZERO_S(size, set);
  std::size_t usable = machine;
  if (::sched_getaffinity(0, size, set) == 0) usable = CPU_COUNT_S(size, set);
  CPU_FREE(set);
  return std::max<std::size_t>(1, usable);
#else
  return machine;
#endif
}

}  // namespace kalvoro
