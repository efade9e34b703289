/*
 * Carries out the operations page scripts name: `call` picks the method by its text, and the
 * methods drive the toolkit's dialogs and clipboard, the system's openers and the kept settings.
 * Remembered folders and the page's settings live in one JSON map, config_, read once at
 * construction and saved whole after a change. config_mutex_ covers both the map and its save, but
 * is not held while a dialog is open. Problems the page can show come back as {"error": message},
 * while unusable arguments throw std::invalid_argument.
 */
#include "shell/api.h"

#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/ascii.h"
#include "platform/atomic_file.h"
#include "platform/failure.h"
#include "platform/file_status.h"
#include "platform/folder_opener.h"
#include "platform/json_forms.h"
#include "platform/log.h"
#include "platform/path_rules.h"
#include "shell/file_uri.h"
#include "shell/saved_file.h"

namespace kalvoro {
namespace {

// Keys of config_. Entries under other keys stay in the map as loaded and are handed along with
// each save.
constexpr const char* LAST_INPUT_DIR = "last_input_dir";
constexpr const char* LAST_OUTPUT_DIR = "last_output_dir";
constexpr const char* PAGE_SETTINGS = "page_settings";
constexpr const char* GIF_EXTENSION = ".gif";
// The videos a user may pick or drop: what phones, screen recorders and recording programs save.
const std::vector<std::string> VIDEO_EXTENSIONS = {".mp4", ".m4v", ".mov", ".webm", ".mkv", ".avi"};

bool is_video_name(const std::string& path) {
  // The dot belongs to the suffix: "CLIP.MP4" matches ".mp4", "clipmp4" does not.
  for (const std::string& extension : VIDEO_EXTENSIONS) {
    if (ends_with_ignoring_case(path, extension)) return true;
  }
  return false;
}

// Only a hand-edited file can hold anything but a string under our keys; such a value counts as
// absent, so the dialogs and the page only ever see text.
const std::string* stored_folder(const nlohmann::ordered_json& config, const char* key) {
  // The result points into config, so it holds only while that entry is left alone. Both callers
  // copy the text before they release config_mutex_.
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool begins_as_gif(const std::string& path) {
  std::ifstream file(utf8_path(path), std::ios::binary);
  char head[6] = {};
  file.read(head, sizeof head);
  // gcount is 0 for a file that cannot be opened and below 6 for a shorter one, so the view then
  // equals neither signature and no separate check is needed.
  const std::string_view magic(head, static_cast<std::size_t>(file.gcount()));
  return magic == "GIF87a" || magic == "GIF89a";
}

const nlohmann::ordered_json NOT_FOUND_REPLY = {{"error", FILE_NOT_FOUND}};

// The argument of an operation that takes one text.
const std::string& text_argument(std::string_view operation, const nlohmann::ordered_json& argument) {
  // Checked first because get_ref throws the JSON library's own exception on a type mismatch. The
  // reference returned lives only as long as the argument.
  if (!argument.is_string()) {
    throw std::invalid_argument(std::string(operation) + " takes a text argument");
  }
  return argument.get_ref<const std::string&>();
}

}  // namespace

nlohmann::ordered_json load_config(const std::filesystem::path& config_file) {
  JsonFileRead read = read_saved_file(config_file);
  // A file holding, say, an array also gives an empty object: storing under a text key, as
  // remember_folder does, throws on an array.
  if (read.status != JsonFileRead::Status::Object) return nlohmann::ordered_json::object();
  return std::move(read.value);
}

void save_config(const std::filesystem::path& config_file, const nlohmann::ordered_json& config) {
  try {
    // Callers have already changed the map in memory, so after a failed write the new value still
    // serves this run, and the next save tries it again.
    write_file_atomically(config_file, settings_file_text(config));
  } catch (...) {
    Failure failure = current_failure();
    root_logger().error("Error saving config: " + log_value(failure.description), failure);
  }
}

// The last two members are built from data_dir_ and config_file_, not from the parameters, which
// have been moved from by then. This relies on the declaration order in the class.
Api::Api(Toolkit& toolkit, std::filesystem::path data_dir, std::filesystem::path config_file,
         std::string default_output_dir)
    : toolkit_(toolkit),
      data_dir_(std::move(data_dir)),
      config_file_(std::move(config_file)),
      default_output_dir_(std::move(default_output_dir)),
      task_settings_(data_dir_ / TASK_SETTINGS_FILE_NAME),
      config_(load_config(config_file_)) {}

std::string Api::initial_directory(const char* key) {
  std::lock_guard lock(config_mutex_);
  const std::string* folder = stored_folder(config_, key);
  // Returned as a copy, so the lock is gone before the caller opens its dialog.
  return folder ? *folder : std::string();
}

void Api::remember_folder(const char* key, const std::string& folder) {
  // Held through the save as well, so that files are written in the order the map changed and the
  // map cannot change while it is being turned into text.
  std::lock_guard lock(config_mutex_);
  config_[key] = folder;
  save_config(config_file_, config_);
}

std::optional<std::string> Api::select_file() {
  if (!toolkit_.has_active_window()) return std::nullopt;
  std::vector<std::string> paths = toolkit_.open_file_dialog(
      initial_directory(LAST_INPUT_DIR),
      {{"動画ファイル", VIDEO_EXTENSIONS}, {"MP4 Files (*.mp4)", {".mp4"}}});
  if (paths.empty()) return std::nullopt;
  std::string chosen = std::move(paths.front());
  remember_folder(LAST_INPUT_DIR, parent_path(chosen));
  return chosen;
}

nlohmann::ordered_json Api::choose_input(const std::vector<std::string>& paths) {
  // The count is tested first, since front() on an empty list is undefined.
  if (paths.size() != 1 || !is_video_name(paths.front()) ||
      entry_kind(paths.front()) != EntryKind::RegularFile) {
    return {{"error", NOT_A_VIDEO_INPUT}};
  }
  remember_folder(LAST_INPUT_DIR, parent_path(paths.front()));
  return {{"path", paths.front()}};
}

std::optional<std::string> Api::select_folder() {
  if (!toolkit_.has_active_window()) return std::nullopt;
  std::string initial = initial_directory(LAST_OUTPUT_DIR);
  // The folder the GIFs go to now, rather than wherever the system would begin.
  if (initial.empty()) initial = default_output_dir_;
  std::vector<std::string> paths = toolkit_.folder_dialog(initial);
  // A cancelled dialog leaves the remembered folder as it was.
  if (paths.empty()) return std::nullopt;
  std::string chosen = std::move(paths.front());
  remember_folder(LAST_OUTPUT_DIR, chosen);
  return chosen;
}

nlohmann::ordered_json Api::get_last_output_dir() {
  std::lock_guard lock(config_mutex_);
  const std::string* folder = stored_folder(config_, LAST_OUTPUT_DIR);
  // Unlike select_folder, this does not fall back to default_output_dir_, so the page can tell
  // that no folder was chosen.
  return folder ? *folder : std::string();
}

void Api::open_log_folder() {
  // Shared by the two ways of failing below: a Failure the opener returns and an exception.
  auto log_failure = [this](const Failure& failure) {
    root_logger().error(
        "Failed to open log folder '" + log_value(data_dir_.string()) + "': " +
            log_value(failure.description),
        failure);
  };
  // weakly_canonical makes a data directory of "." absolute and, unlike canonical, accepts a path
  // that does not exist.
  try {
    // A folder that has gone is still the opener's to report, like any folder it cannot show.
    std::filesystem::path folder = std::filesystem::weakly_canonical(data_dir_);
    if (std::optional<Failure> failure = open_folder_in_file_browser(folder.string())) {
      log_failure(*failure);
    }
  } catch (...) {
    log_failure(current_failure());
  }
}

nlohmann::ordered_json Api::kept_page_settings() {
  std::lock_guard lock(config_mutex_);
  auto it = config_.find(PAGE_SETTINGS);
  return it != config_.end() && it->is_object() ? *it : nlohmann::ordered_json(nullptr);
}

void Api::keep_page_settings(const nlohmann::ordered_json& settings) {
  // Measured as compact JSON in bytes, not characters: 4096 passes, 4097 throws.
  if (!settings.is_object() || settings.dump().size() > PAGE_SETTINGS_LIMIT) {
    throw std::invalid_argument("the page's settings must be an object of at most " +
                                std::to_string(PAGE_SETTINGS_LIMIT) + " bytes");
  }
  std::lock_guard lock(config_mutex_);
  auto it = config_.find(PAGE_SETTINGS);
  // Ordered objects compare in key order, so the same entries in another order count as a change
  // and are saved.
  if (it != config_.end() && *it == settings) return;
  config_[PAGE_SETTINGS] = settings;
  save_config(config_file_, config_);
}

nlohmann::ordered_json Api::copy_file_to_clipboard(const std::string& path) {
  const std::string absolute = absolute_path_text(path);
  if (absolute.empty() || entry_kind(absolute) != EntryKind::RegularFile) return NOT_FOUND_REPLY;
  // The GIF flag comes from the file's first bytes, so its name plays no part here, whereas
  // open_file goes by the name alone.
  const ClipboardFile file{absolute, file_uri(absolute), begins_as_gif(absolute)};
  if (!toolkit_.copy_file_to_clipboard(file)) return {{"error", CLIPBOARD_UNAVAILABLE}};
  return nullptr;
}

nlohmann::ordered_json Api::open_file(const std::string& path) {
  const std::string absolute = absolute_path_text(path);
  // Another extension gets the same reply as a missing file, and the opener is never reached.
  if (absolute.empty() || !ends_with_ignoring_case(absolute, GIF_EXTENSION) ||
      entry_kind(absolute) != EntryKind::RegularFile) {
    return NOT_FOUND_REPLY;
  }
  if (std::optional<Failure> failure = open_file_in_default_program(absolute)) {
    root_logger().error(
        "Failed to open file '" + log_value(absolute) + "': " + log_value(failure->description),
        *failure);
    return {{"error", FILE_NOT_OPENED}};
  }
  return nullptr;
}

void Api::keep_task_settings(const std::string& task_id, const nlohmann::ordered_json& settings) {
  task_settings_.keep(task_id, settings);
}

nlohmann::ordered_json Api::kept_task_settings(const nlohmann::ordered_json& task_ids) {
  return task_settings_.find(task_ids);
}

nlohmann::ordered_json Api::call(std::string_view operation,
                                 const nlohmann::ordered_json& argument) {
  auto as_json = [](const std::optional<std::string>& result) {
    return result ? nlohmann::ordered_json(*result) : nlohmann::ordered_json(nullptr);
  };
  if (operation == "select_file") return as_json(select_file());
  if (operation == "select_folder") return as_json(select_folder());
  if (operation == "get_last_output_dir") return get_last_output_dir();
  if (operation == "open_log_folder") {
    open_log_folder();
    return nullptr;
  }
  if (operation == "kept_page_settings") return kept_page_settings();
  if (operation == "keep_page_settings") {
    keep_page_settings(argument);
    return nullptr;
  }
  if (operation == "copy_file_to_clipboard") {
    return copy_file_to_clipboard(text_argument(operation, argument));
  }
  if (operation == "open_file") return open_file(text_argument(operation, argument));
  if (operation == "keep_task_settings") {
    // Both keys must be known to exist before the lookups below: operator[] on a const object is
    // undefined for a missing key.
    if (!argument.is_object() || !argument.contains("task_id") || !argument.contains("settings")) {
      throw std::invalid_argument("keep_task_settings takes {task_id, settings}");
    }
    // A task_id that is not text throws from text_argument, before anything is kept.
    keep_task_settings(text_argument(operation, argument["task_id"]), argument["settings"]);
    return nullptr;
  }
  if (operation == "kept_task_settings") return kept_task_settings(argument);
  throw std::invalid_argument("unknown bridge operation: " + std::string(operation));
}

}  // namespace kalvoro
