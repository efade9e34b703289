#pragma once

#include <string>

namespace kalvoro {

// The id the system gives this process.
long this_process_id();

// What tells this process apart from every other that has had or will have its id (its start
// time, and on Linux the boot it started in), to be compared later by process_runs.
std::string this_process_identity();

// Whether the process with id pid that had identity (this_process_identity) still runs. A
// process with that id whose identity cannot be read counts as running.
bool process_runs(long pid, const std::string& identity);

}  // namespace kalvoro
