#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace kalvoro {

// The most JSON text of one task's settings that the file takes.
inline constexpr std::size_t TASK_SETTINGS_LIMIT = 4096;
// The settings of this many of the newest tasks are kept; older ones make room.
inline constexpr std::size_t MOST_KEPT_TASK_SETTINGS = 300;
// The most task ids one lookup takes.
inline constexpr std::size_t MOST_TASK_IDS_LOOKED_UP = 500;

// The settings each conversion of the page was started with (its /convert body), by task id, in
// a file of their own beside the history ("task_settings.json"), so that a task of the list can be
// started again with them while the history keeps its own written form.
class TaskSettings {
 public:
  // Reads file as the shell's saved files are read (see read_saved_file); an unusable file holds
  // nothing, and members that are not objects are left out.
  explicit TaskSettings(std::filesystem::path file);

  // Keeps settings for task_id, newest last, dropping the oldest beyond MOST_KEPT_TASK_SETTINGS,
  // and saves the file (a failure is logged, "Error saving task settings: ...", and not passed
  // on). Throws std::invalid_argument for a task_id that is not a task id's text form or settings
  // that are not an object of at most TASK_SETTINGS_LIMIT bytes of JSON text.
  void keep(const std::string& task_id, const nlohmann::ordered_json& settings);

  // {task id: settings} for each of task_ids (an array of strings, at most
  // MOST_TASK_IDS_LOOKED_UP) that has settings, in the order asked; throws std::invalid_argument
  // for anything else.
  nlohmann::ordered_json find(const nlohmann::ordered_json& task_ids);

 private:
  const std::filesystem::path file_;
  std::mutex mutex_;
  nlohmann::ordered_json kept_;  // GUARDED_BY(mutex_): an object, oldest task first
};

}  // namespace kalvoro
