#include "platform/core_count.h"

#include <algorithm>
#include <bitset>
#include <thread>

#include "platform/handle_win32.h"

namespace kalvoro {

std::size_t usable_core_count() {
  const std::size_t machine = std::max(1U, std::thread::hardware_concurrency());
  DWORD_PTR process_mask = 0, system_mask = 0;
  // No mask (zero) when the process's threads span several processor groups: then it may use
  // the whole machine.
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) ||
      process_mask == 0) {
    return machine;
  }
  return std::bitset<sizeof(DWORD_PTR) * 8>(process_mask).count();
}

}  // namespace kalvoro
