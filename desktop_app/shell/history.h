#pragma once

#include <filesystem>

#include "conversion/tasks.h"
#include "shell/toolkit.h"

namespace kalvoro {

// Merges the history file into the table; restored unfinished tasks become "FAILURE"
// ("変換が中断されました。"). A missing or unusable file loads nothing, silently.
void load_tasks_on_startup(TaskTable& tasks_db, const std::filesystem::path& db_file);

// The closed-event handler: logs "Application closed. Saving task history." and writes the whole
// table; a failure is logged, not passed on.
void save_tasks_on_close(const TaskTable& tasks_db, const std::filesystem::path& db_file);

// The closing-event guard: true lets the window close; asks first while any task is unfinished.
bool on_closing(const TaskTable& tasks_db, Toolkit& toolkit);

}  // namespace kalvoro
