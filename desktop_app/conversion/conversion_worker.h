#pragma once

#include <string>

#include "conversion/conversion_control.h"
#include "conversion/conversion_errors.h"
#include "conversion/media.h"
#include "conversion/tasks.h"

namespace kalvoro {

// Runs one conversion on the calling thread and finishes the task's record (unless it is
// abandoned): "SUCCESS" once a GIF holding an image is in place at the output path, else
// "FAILURE" with the user message (conversion_errors.h), logged as the failure's kind requires.
// Every pass writes the output's temporary file (temporary_path_for), which is renamed onto the
// output path only once the GIF is checked (see GifOutput::place) and removed when the task
// fails or is cancelled; abandoned, it is left to the owner of the output's claim. The input
// copy is removed at the end. Never throws.
void conversion_worker_thread(TaskTable& tasks_db, const std::string& task_id,
                              const ConversionJob& job, ConversionControl& control);

// The same with nobody to stop it or to hear of its progress.
void conversion_worker_thread(TaskTable& tasks_db, const std::string& task_id,
                              const ConversionJob& job);

// Removes the task's input copy; a copy that cannot be removed is logged at WARNING.
void remove_input_copy(const std::string& input_path);

}  // namespace kalvoro
