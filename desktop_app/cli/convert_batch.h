#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversion/conversion_request.h"
#include "conversion/conversion_start.h"

namespace kalvoro {

// What happened to one input of a batch.
struct BatchEvent {
  enum class Kind { Start, Progress, Done, Failed };
  Kind kind = Kind::Start;
  std::size_t index = 0;          // the input's place on the command line, from 0
  std::string input;              // as given
  std::string output = {};           // Done: the GIF's path
  double fraction = 0;            // Start, Progress: 0 to 1
  std::optional<double> eta_seconds = {};  // Progress: when the queue can tell
  std::uint64_t bytes = 0;        // Done: the GIF's size
  double seconds = 0;             // Done, Failed: since its conversion began (0 if it never did)
  std::string error = {};         // Failed: the service's message, as the service gives it
};

// How the batch went.
struct BatchOutcome {
  std::size_t made = 0;
  std::size_t failed = 0;
  std::uint64_t bytes = 0;  // of the GIFs made
  bool stopped = false;     // stopping was asked before every input was done
};

// Converts each input in turn through start_conversion with the same settings, at most
// look_ahead of them started and unfinished at a time (the queue runs as many as its bound lets
// and keeps the rest waiting, in order). A failed input does not stop the others. report hears
// each event on the calling thread; tick runs after each look at the tasks (every poll
// interval); finished gets each task's final record (task id, record) once it has one. Returns
// once every input is done, or soon after stopping turns true (what is started is then left to
// the queue's abandon()).
BatchOutcome run_batch(const ConversionStartContext& context,
                       const std::vector<std::string>& inputs, const ConversionRequest& settings,
                       std::size_t look_ahead, const std::atomic<bool>& stopping,
                       const std::function<void(const BatchEvent&)>& report,
                       const std::function<void()>& tick,
                       const std::function<void(const std::string&, const nlohmann::ordered_json&)>&
                           finished,
                       std::chrono::milliseconds poll_interval = std::chrono::milliseconds(100));

}  // namespace kalvoro
