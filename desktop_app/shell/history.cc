#include "shell/history.h"

#include <string>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/failure.h"
#include "platform/file_lock.h"
#include "platform/json_forms.h"
#include "platform/log.h"
#include "shell/saved_file.h"

namespace kalvoro {
namespace {

constexpr const char* INTERRUPTED_ERROR = "変換が中断されました。";

// A task that was unfinished when the history was saved has no worker left to finish it; kept
// as it was, it would stay "PENDING" for ever and make every later close ask the question.
void mark_interrupted(ordered_json& record) {
  record["state"] = STATE_FAILURE;    // an existing `state` keeps its place
  record["error"] = INTERRUPTED_ERROR;  // appended unless the record already had one
}

// The history's lock, taken for as long as this lives.
class HistoryLock {
 public:
  explicit HistoryLock(const std::filesystem::path& db_file) : lock_(lock_path(db_file)) {
    if (lock_.error()) {
      root_logger().warning("Could not lock " + log_value(lock_path(db_file).string()) + ": " +
                            log_value(lock_.error().message()) +
                            "; the task history is used without its lock.");
    }
  }

 private:
  static std::filesystem::path lock_path(const std::filesystem::path& db_file) {
    std::filesystem::path path = db_file;
    path += ".lock";
    return path;
  }
  FileLock lock_;
};

}  // namespace

void load_tasks_on_startup(TaskTable& tasks_db, const std::filesystem::path& db_file) {
  JsonFileRead read;
  {
    // Held for the read alone: the file's stale temporary files are removed as it is read,
    // and another program's save must not be among them.
    HistoryLock lock(db_file);
    read = read_saved_file(db_file);
  }
  if (read.status != JsonFileRead::Status::Object) return;
  ordered_json::object_t& members = read.value.get_ref<ordered_json::object_t&>();
  int interrupted = 0;
  bool all_records = true;
  for (auto& [task_id, record] : members) {
    if (!record.is_object()) {
      all_records = false;
    } else if (is_unfinished(record)) {
      mark_interrupted(record);
      ++interrupted;
    }
  }
  if (!all_records) {
    // Only a hand-edited file holds members that are not records; the status route and the
    // close guard expect records, so such members are left out.
    ordered_json records = ordered_json::object();
    auto& kept = static_cast<ordered_json::object_t::Container&>(
        records.get_ref<ordered_json::object_t&>());
    for (auto& [task_id, record] : members) {
      if (record.is_object()) kept.emplace_back(task_id, std::move(record));
    }
    read.value = std::move(records);
  }
  tasks_db.merge(std::move(read.value));

  if (interrupted > 0) {
    root_logger().info("Marked " + std::to_string(interrupted) +
                       " interrupted task(s) from the previous run as failed.");
  }
}

void add_to_history(const std::filesystem::path& db_file, const ordered_json& records) {
  HistoryLock lock(db_file);
  TaskTable merged;
  JsonFileRead read = read_saved_file(db_file);
  if (read.status == JsonFileRead::Status::Object) merged.merge(std::move(read.value));
  merged.merge(records);
  write_file_atomically(db_file, history_file_text(merged.copy_all()));
}

void save_tasks_on_close(const TaskTable& tasks_db, const std::filesystem::path& db_file) {
  root_logger().info("Application closed. Saving task history.");
  try {
    add_to_history(db_file, tasks_db.copy_all());
  } catch (...) {
    Failure failure = current_failure();
    root_logger().error("Failed to save task history on close: " + log_value(failure.description),
                        failure);
  }
}

bool on_closing(const TaskTable& tasks_db, Toolkit& toolkit) {
  if (!tasks_db.any_unfinished()) return true;
  if (!toolkit.has_active_window()) return true;
  // The buttons say what they do; the mnemonics follow the Japanese custom of a Latin letter in
  // brackets, since the words themselves have no letter to underline.
  return toolkit.confirm("終了の確認",
                         "変換中のタスクがあります。終了すると実行中の変換は中止されます。"
                         "本当にアプリケーションを終了しますか？",
                         "変換を中止して終了(_Q)", "キャンセル(_C)");
}

}  // namespace kalvoro
