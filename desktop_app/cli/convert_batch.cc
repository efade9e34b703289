/*
 * Feeds a list of input files to the conversion queue and polls until each has ended or a stop is
 * asked for. Each pass of run_batch tops up the submitted tasks to look_ahead, then compares every
 * task's stored record and live progress with what was last seen, and reports the differences as
 * events. The record alone decides that a task has ended; the progress only tells that it runs and
 * how far it is. All callbacks are called on the caller's thread, between sleeps of poll_interval.
 */
#include "cli/convert_batch.h"

#include <exception>
#include <filesystem>
#include <list>
#include <thread>
#include <variant>

#include "platform/failure.h"
#include "platform/file_status.h"
#include "platform/log.h"
#include "platform/path_rules.h"
#include "service/conversion_routes.h"
#include "service/messages.h"

namespace kalvoro {
namespace {

using Clock = std::chrono::steady_clock;
using ordered_json = nlohmann::ordered_json;

// An input whose conversion the queue has.
struct Started {
  std::size_t index;
  std::string task_id;
  Clock::time_point submitted = Clock::now();
  // Set once and never cleared, so Start is reported a single time per task.
  bool running = false;
  Clock::time_point began{};
  // Lies below any real fraction, so even a first progress of 0 counts as a change and is
  // reported.
  double fraction = -1;
};

double seconds_since(const Started& task) {
  if (!task.running) return 0;
  return std::chrono::duration<double>(Clock::now() - task.began).count();
}

std::uint64_t size_of(const std::string& path) {
  std::error_code ignored;
  const std::uintmax_t size = std::filesystem::file_size(utf8_path(path), ignored);
  // A size that cannot be read counts as 0 bytes, so a missing output does not end the batch with
  // an exception.
  return size == static_cast<std::uintmax_t>(-1) ? 0 : size;
}

}  // namespace

// look_ahead must be at least 1: with 0 no input would ever be submitted and the loop would run
// until stopping is set.
BatchOutcome run_batch(const ConversionStartContext& context,
                       const std::vector<std::string>& inputs, const ConversionRequest& settings,
                       std::size_t look_ahead, const std::atomic<bool>& stopping,
                       const std::function<void(const BatchEvent&)>& report,
                       const std::function<void()>& tick,
                       const std::function<void(const std::string&, const ordered_json&)>& finished,
                       std::chrono::milliseconds poll_interval) {
  BatchOutcome outcome;
  std::list<Started> started;
  std::size_t next = 0;
  const auto fail = [&](std::size_t index, const std::string& error, double seconds) {
    ++outcome.failed;
    // What the stop itself fails is no failure of the input's.
    if (stopping) return;
    BatchEvent event{BatchEvent::Kind::Failed, index, inputs[index]};
    event.error = error;
    event.seconds = seconds;
    report(event);
  };
  for (;;) {
    // Refused inputs never enter started, so they take up no place and the loop goes straight on
    // to the next input. With look_ahead 2 and a first input that is a folder, the second and
    // third are submitted in the same pass.
    while (next < inputs.size() && started.size() < look_ahead && !stopping) {
      const std::size_t index = next++;
      const std::string& input = inputs[index];
      // Only a file can be converted, as the service has it.
      if (entry_kind(input) != EntryKind::RegularFile) {
        fail(index, english_text(service_error_of(RequestRefusal::InputNotGiven)), 0);
        continue;
      }
      try {
        ConversionRequest request = settings;
        request.input_path = input;
        auto start = start_conversion(context, request);
        if (auto* refusal = std::get_if<StartRefusal>(&start)) {
          fail(index, english_text(service_error_of(*refusal)), 0);
        } else {
          started.push_back(Started{index, std::get<StartedConversion>(start).task_id});
        }
      } catch (...) {
        // An exception costs only this input: it is logged and reported as failed, and the batch
        // goes on.
        const Failure failure = current_failure();
        app_logger().error("Could not start the conversion of " + log_value(input), failure);
        fail(index, failure.description, 0);
      }
    }
    // Returns without waiting for the tasks still in started, and no end is reported for them. A
    // stop set during the sleep is noticed only when the sleep is over.
    if (stopping) {
      outcome.stopped = true;
      return outcome;
    }
    if (started.empty() && next >= inputs.size()) return outcome;

    for (auto task = started.begin(); task != started.end();) {
      const std::optional<ordered_json> record = context.tasks_db.copy_one(task->task_id);
      const std::optional<TaskProgress> progress = context.conversions.progress(task->task_id);
      // A task without a record counts as not ended and is looked at again in the next pass.
      const bool final = record && !is_unfinished(*record);
      // The final case is included so that a quick conversion, never seen running, still gets its
      // Start before its Done or Failed. Its seconds then include any time spent waiting in the
      // queue.
      if (!task->running && ((progress && progress->running) || final)) {
        task->running = true;
        // One that ran between two looks began, as far as is known, when it was submitted.
        task->began = final ? task->submitted : Clock::now();
        report(BatchEvent{BatchEvent::Kind::Start, task->index, inputs[task->index]});
      }
      if (final) {
        // Called for successes and failures alike, before the matching event is reported.
        finished(task->task_id, *record);
        if (record->value("state", "") == STATE_SUCCESS) {
          BatchEvent event{BatchEvent::Kind::Done, task->index, inputs[task->index]};
          event.output = record->value("output_path", "");
          event.bytes = size_of(event.output);
          event.seconds = seconds_since(*task);
          event.fraction = 1;
          ++outcome.made;
          outcome.bytes += event.bytes;
          report(event);
        } else {
          const auto error = record->find("error");
          // A record whose error is missing or is no string gives an empty text.
          fail(task->index,
               error != record->end() && error->is_string() ? error->get<std::string>() : "",
               seconds_since(*task));
        }
        // erase returns the following task, so the increment at the loop's end must be skipped or
        // that one would be passed over.
        task = started.erase(task);
        continue;
      }
      // Only a changed fraction is reported; a new estimate alone waits for the next change.
      if (task->running && progress && progress->fraction != task->fraction) {
        task->fraction = progress->fraction;
        BatchEvent event{BatchEvent::Kind::Progress, task->index, inputs[task->index]};
        event.fraction = progress->fraction;
        event.eta_seconds = progress->eta_seconds;
        report(event);
      }
      ++task;
    }
    // Runs once per pass, even when nothing changed, after all of the pass's events.
    tick();
    std::this_thread::sleep_for(poll_interval);
  }
}

}  // namespace kalvoro
