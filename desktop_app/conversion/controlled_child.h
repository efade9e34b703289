#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/conversion_control.h"
#include "conversion/whole_number.h"
#include "platform/process.h"

namespace kalvoro {

// How a child of a conversion ended.
struct ChildOutcome {
  ProcessResult result;  // as run_process gave it; left as it is when refused before the start
  bool refused = false;  // the conversion was stopping: never started, or killed as it started
};

// Runs args as a child of the conversion that control stands for, the one way conversion code
// runs children: through control.runner(), its argument list logged at DEBUG, not started when
// the conversion is stopping, announced to control.child_started (a refused child is killed at
// once) and to control.child_ended however the run ends, and killed with its descendants once
// it has run for time_limit, which is logged at ERROR. on_error_output gets its standard error
// as it comes. Throws what the runner throws.
ChildOutcome run_controlled_child(const std::vector<std::string>& args, ConversionControl& control,
                                  std::chrono::milliseconds time_limit,
                                  std::function<void(std::string_view)> on_error_output = {});

// The longest a child of a conversion may run: the stretch from start_time, stretch_seconds
// long, at fps frames a second and width pixels (those below 1 count as 0). Over a hundred times
// what a loaded machine takes, so that only a child that hangs meets it.
std::chrono::milliseconds child_time_limit(double start_time, double stretch_seconds,
                                           const WholeNumber& fps, const WholeNumber& width);

// The longest the probe of a video's duration may run.
constexpr std::chrono::milliseconds PROBE_TIME_LIMIT = std::chrono::minutes(5);

}  // namespace kalvoro
