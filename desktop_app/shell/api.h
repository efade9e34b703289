#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/task_settings.h"
#include "shell/toolkit.h"

namespace kalvoro {

// The settings map read from config_file; empty when the file is missing or unusable.
nlohmann::ordered_json load_config(const std::filesystem::path& config_file);
// Writes the whole map; a failure is logged ("Error saving config: ...") and not passed on.
void save_config(const std::filesystem::path& config_file, const nlohmann::ordered_json& config);

// The most JSON text of the page's settings that the settings file takes.
inline constexpr size_t PAGE_SETTINGS_LIMIT = 4096;

// The page's message for a dropped or named input that is not one video file.
inline constexpr const char* NOT_A_VIDEO_INPUT = "動画ファイルをドロップしてください。";
// The page's messages when a file operation of the bridge cannot be done.
inline constexpr const char* FILE_NOT_FOUND = "ファイルが見つかりません";
inline constexpr const char* CLIPBOARD_UNAVAILABLE = "クリップボードを使えませんでした";
inline constexpr const char* FILE_NOT_OPENED = "ファイルを開けませんでした";

// The file beside the settings that keeps each task's settings (see TaskSettings).
inline constexpr const char* TASK_SETTINGS_FILE_NAME = "task_settings.json";

// The script bridge: the operations page scripts may call, the input the shell hands over, the
// remembered folders, the page's settings for the next run and each task's settings.
class Api {
 public:
  // Reads the settings file and the task settings (TASK_SETTINGS_FILE_NAME in data_dir).
  // default_output_dir: where the GIFs go while no folder is chosen, absolute ("" for none).
  Api(Toolkit& toolkit, std::filesystem::path data_dir, std::filesystem::path config_file,
      std::string default_output_dir = "");

  // The open-file dialog for one video ("動画ファイル" listed first, then "MP4 Files (*.mp4)");
  // the chosen path, its folder remembered and saved; nothing
  // when there is no active window or the dialog was cancelled. A failing dialog throws.
  std::optional<std::string> select_file();
  // The folder dialog, starting in the remembered output folder, else in default_output_dir;
  // the chosen folder, remembered and saved; nothing as for select_file.
  std::optional<std::string> select_folder();
  // The files dropped on the window or named on the command line, for the page: {"path": it}
  // for one regular file whose name ends in ".mp4", ".m4v", ".mov", ".webm", ".mkv" or ".avi"
  // in any case, its folder remembered and saved
  // as a choice in the open-file dialog is; {"error": NOT_A_VIDEO_INPUT} for anything else
  // (several files, another kind, one that does not exist, "").
  nlohmann::ordered_json choose_input(const std::vector<std::string>& paths);
  // The remembered output folder, or "" when none is remembered.
  nlohmann::ordered_json get_last_output_dir();
  // Shows the data directory in the file browser; a failure is logged, never passed on.
  void open_log_folder();
  // The page's settings object last kept, or null when none is.
  nlohmann::ordered_json kept_page_settings();
  // Keeps the page's settings object for the next run, saving the file only when it changed;
  // throws std::invalid_argument for anything but an object of at most PAGE_SETTINGS_LIMIT bytes
  // of JSON text.
  void keep_page_settings(const nlohmann::ordered_json& settings);

  // The file operations on a GIF the page shows; path is made absolute against the working
  // folder. Each gives null when done, or {"error": FILE_NOT_FOUND} when no regular file is
  // there. copy_file_to_clipboard puts it on the clipboard (Toolkit::copy_file_to_clipboard,
  // image/gif for a file that begins as a GIF does), {"error": CLIPBOARD_UNAVAILABLE} when that
  // cannot be done.
  nlohmann::ordered_json copy_file_to_clipboard(const std::string& path);
  // Opens the file in the desktop's default program for it: only a name ending in ".gif" in any
  // case (the opener would run whatever program another kind of file names); {"error":
  // FILE_NOT_OPENED} when the opener cannot start, logged at ERROR.
  nlohmann::ordered_json open_file(const std::string& path);

  // The settings the page started a task with, kept (see TaskSettings::keep) and found again
  // (TaskSettings::find).
  void keep_task_settings(const std::string& task_id, const nlohmann::ordered_json& settings);
  nlohmann::ordered_json kept_task_settings(const nlohmann::ordered_json& task_ids);

  // Runs the named operation with the page's argument (null for none) and gives its result as
  // JSON (null for none). Throws std::invalid_argument for a name that is not an operation.
  nlohmann::ordered_json call(std::string_view operation,
                              const nlohmann::ordered_json& argument = nullptr);

 private:
  // The folder remembered under key, "" when there is none; takes config_mutex_.
  std::string initial_directory(const char* key);
  // Remembers folder under key and saves the settings; takes config_mutex_.
  void remember_folder(const char* key, const std::string& folder);

  Toolkit& toolkit_;
  const std::filesystem::path data_dir_;
  const std::filesystem::path config_file_;
  const std::string default_output_dir_;
  TaskSettings task_settings_;
  std::mutex config_mutex_;
  nlohmann::ordered_json config_;  // GUARDED_BY(config_mutex_)
};

}  // namespace kalvoro
