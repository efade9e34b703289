/*
 * Keeps the settings of recent tasks in memory and mirrors them to a file. The constructor loads
 * the file, keep replaces one entry and rewrites the whole file, and find answers from memory
 * alone. One mutex covers the shared object in both methods, and its insertion order doubles as
 * age, oldest first.
 */
#include "shell/task_settings.h"

#include <stdexcept>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/failure.h"
#include "platform/json_forms.h"
#include "platform/log.h"
#include "platform/random_id.h"
#include "shell/saved_file.h"

namespace kalvoro {
namespace {

nlohmann::ordered_json load(const std::filesystem::path& file) {
  JsonFileRead read = read_saved_file(file);
  nlohmann::ordered_json kept = nlohmann::ordered_json::object();
  if (read.status != JsonFileRead::Status::Object) return kept;
  // Members that are not objects are skipped, so one bad entry does not cost the others.
  for (auto& [task_id, settings] : read.value.items()) {
    if (settings.is_object()) kept[task_id] = std::move(settings);
  }
  return kept;
}

}  // namespace

// load reads the member file_, as the parameter has been moved from by then; file_ must therefore
// stay declared before kept_.
TaskSettings::TaskSettings(std::filesystem::path file)
    : file_(std::move(file)), kept_(load(file_)) {}

void TaskSettings::keep(const std::string& task_id, const nlohmann::ordered_json& settings) {
  if (!is_uuid4_text(task_id)) throw std::invalid_argument("not a task id: " + task_id);
  // The limit applies to the bytes of the compact JSON text, not to the number of members.
  if (!settings.is_object() || settings.dump().size() > TASK_SETTINGS_LIMIT) {
    throw std::invalid_argument("a task's settings must be an object of at most " +
                                std::to_string(TASK_SETTINGS_LIMIT) + " bytes");
  }
  std::lock_guard lock(mutex_);
  kept_.erase(task_id);  // kept again: it is the newest now
  // Adds at the end: keeping a, b and then a again leaves b, a, so b is the first to be dropped.
  kept_[task_id] = settings;
  while (kept_.size() > MOST_KEPT_TASK_SETTINGS) kept_.erase(kept_.begin());
  // Under the lock, so that two saves never interleave and the file gets one whole object.
  try {
    // A failed write is logged only; the new settings stay in memory and go out with the next
    // successful save.
    write_file_atomically(file_, history_file_text(kept_));
  } catch (...) {
    Failure failure = current_failure();
    root_logger().error("Error saving task settings: " + log_value(failure.description), failure);
  }
}

nlohmann::ordered_json TaskSettings::find(const nlohmann::ordered_json& task_ids) {
  if (!task_ids.is_array() || task_ids.size() > MOST_TASK_IDS_LOOKED_UP) {
    throw std::invalid_argument("expected an array of at most " +
                                std::to_string(MOST_TASK_IDS_LOOKED_UP) + " task ids");
  }
  nlohmann::ordered_json found = nlohmann::ordered_json::object();
  std::lock_guard lock(mutex_);
  for (const nlohmann::ordered_json& task_id : task_ids) {
    if (!task_id.is_string()) throw std::invalid_argument("a task id must be text");
    auto it = kept_.find(task_id.get<std::string>());
    // Unknown ids are simply absent from the result, and an id asked for twice appears once.
    if (it != kept_.end()) found[it.key()] = *it;
  }
  return found;
}

}  // namespace kalvoro
