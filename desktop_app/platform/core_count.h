#pragma once

#include <cstddef>

namespace kalvoro {

// The processor cores this process may run on (its affinity mask where the system has one),
// at least 1: what every count of parallel work starts from.
std::size_t usable_core_count();

}  // namespace kalvoro
