/*
 * Turns what a handler throws into a value the window can act on, after logging it. The bridge and
 * input paths share run_logged, which leaves either JSON text or an error description in the
 * outcome; the closing guard has a catch of its own, because its answer is a bool.
 */
#include "shell/window_handlers.h"

#include "platform/failure.h"
#include "platform/log.h"

namespace kalvoro {
namespace {

template <typename Run>
HandlerOutcome run_logged(const std::string& what, Run run) {
  HandlerOutcome outcome;
  try {
    outcome.json = run().dump();  // inside: a result that is not UTF-8 fails here
    // Set last, so a throw from run() or from dump() leaves ok false and json empty.
    outcome.ok = true;
  } catch (...) {
    Failure failure = current_failure();
    root_logger().error(what + " failed: " + log_value(failure.description), failure);
    outcome.error = failure.description;
  }
  return outcome;
}

}  // namespace

HandlerOutcome run_bridge_call(const BridgeCall& bridge, std::string_view operation,
                               const nlohmann::ordered_json& argument) {
  return run_logged("Bridge operation '" + log_value(operation) + "'",
                    [&] { return bridge(operation, argument); });
}

HandlerOutcome run_input_handler(const InputHandler& on_input,
                                 const std::vector<std::string>& paths) {
  return run_logged("Taking the dropped or named input", [&] { return on_input(paths); });
}

bool closing_allowed(const ClosingHandler& on_closing) {
  try {
    return on_closing();
  } catch (...) {
    Failure failure = current_failure();
    root_logger().error(
        "The closing guard failed, the window closes: " + log_value(failure.description), failure);
    return true;
  }
}

}  // namespace kalvoro
