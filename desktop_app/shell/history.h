#pragma once

#include <filesystem>

#include "conversion/tasks.h"
#include "shell/toolkit.h"

namespace kalvoro {

// Every program that reads or writes the history file holds the lock on its lock file,
// "<history file>.lock" (see FileLock), for the whole read, or read-merge-write, so that no
// program's records are lost to another's write.

// Merges the history file into the table, under the history's lock; restored unfinished tasks
// become "FAILURE" ("変換が中断されました。"). A missing or unusable file loads nothing, silently.
void load_tasks_on_startup(TaskTable& tasks_db, const std::filesystem::path& db_file);

// Under the history's lock, puts records (task id -> record) into what the history file holds
// now (a known id's record replaced and kept in its place, new ones after the rest) and writes
// the file anew. Throws std::filesystem::filesystem_error when it cannot be written; a lock that
// cannot be taken is logged at WARNING and the merge goes on without it.
void add_to_history(const std::filesystem::path& db_file, const ordered_json& records);

// The closed-event handler: logs "Application closed. Saving task history." and adds the whole
// table to the history (add_to_history); a failure is logged, not passed on.
void save_tasks_on_close(const TaskTable& tasks_db, const std::filesystem::path& db_file);

// The closing-event guard: true lets the window close; asks first while any task is unfinished.
bool on_closing(const TaskTable& tasks_db, Toolkit& toolkit);

}  // namespace kalvoro
