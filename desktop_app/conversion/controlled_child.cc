#include "conversion/controlled_child.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "platform/decimal_text.h"
#include "platform/log.h"

namespace kalvoro {
namespace {

// The argument list as the log shows it: each argument quoted, none able to break the entry.
std::string logged_arguments(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    line += "'" + log_value(arg) + "'";
  }
  return line;
}

// Announces a started child to the control until it has ended, however the run is left.
class Announced {
 public:
  explicit Announced(ConversionControl& control) : control_(control) {}
  ~Announced() {
    if (child_) control_.child_ended(*child_);
  }
  Announced(const Announced&) = delete;
  Announced& operator=(const Announced&) = delete;

  // False when the control refuses it.
  bool started(ChildHandle child) {
    child_ = child;
    return control_.child_started(child);
  }

 private:
  ConversionControl& control_;
  std::optional<ChildHandle> child_;
};

class SystemChildRunner : public ChildRunner {
 public:
  ProcessResult run(const std::vector<std::string>& args, const RunOptions& options) override {
    return run_process(args, options);
  }
  void kill(ChildHandle child) override { kill_child(child); }
};

double positive_or_zero(const WholeNumber& number) {
  return number.value > 0 ? static_cast<double>(number.value) : 0.0;
}

}  // namespace

ChildRunner& system_child_runner() {
  static SystemChildRunner runner;
  return runner;
}

ChildOutcome run_controlled_child(const std::vector<std::string>& args, ConversionControl& control,
                                  std::chrono::milliseconds time_limit,
                                  std::function<void(std::string_view)> on_error_output) {
  ChildOutcome outcome;
  if (control.stop_reason() != StopReason::None) {
    outcome.refused = true;
    return outcome;
  }
  app_logger().debug("Running " + logged_arguments(args));
  Announced announced(control);
  RunOptions options;
  options.time_limit = time_limit;
  options.on_error_output = std::move(on_error_output);
  options.on_started = [&](ChildHandle child) {
    if (announced.started(child)) return;
    outcome.refused = true;
    control.runner().kill(child);
  };
  outcome.result = control.runner().run(args, options);
  if (outcome.result.timed_out) {
    const double seconds = std::chrono::duration<double>(time_limit).count();
    app_logger().error("Stopped a child that ran longer than its limit of " +
                       format_shortest_decimal(seconds, /*exponent_far_out=*/false) +
                       " s: " + logged_arguments(args));
  }
  return outcome;
}

std::chrono::milliseconds child_time_limit(double start_time, double stretch_seconds,
                                           const WholeNumber& fps, const WholeNumber& width) {
  // Measured on a loaded 15-core machine: 10 s of a 1280x720 clip took 8.6 s to a 640 px,
  // 15 fps GIF with a palette (0.25 us a pixel drawn) and 47 s at 1280 px and 30 fps.
  constexpr double START_SECONDS = 600;           // start-up, a busy disk, a slow machine
  constexpr double PER_DECODED_SECOND = 60;       // the video up to the stretch's end, at worst
  constexpr double PER_DRAWN_PIXEL = 5e-6;        // 20 times the rate measured
  constexpr double TALLEST = 2;                   // frames counted twice as tall as wide
  constexpr double LONGEST_SECONDS = 48 * 3600.0;
  const double start = std::isfinite(start_time) ? std::max(start_time, 0.0) : 0.0;
  const double stretch = std::isfinite(stretch_seconds) ? std::max(stretch_seconds, 0.0) : 0.0;
  const double pixels = positive_or_zero(width) * positive_or_zero(width) * TALLEST;
  const double seconds =
      START_SECONDS + (start + stretch) * PER_DECODED_SECOND +
      stretch * positive_or_zero(fps) * pixels * PER_DRAWN_PIXEL;
  // Not a number when one factor is 0 and the others' product past the double range.
  const double capped = seconds < LONGEST_SECONDS ? seconds : LONGEST_SECONDS;
  return std::chrono::milliseconds(static_cast<long long>(capped * 1000));
}

}  // namespace kalvoro
