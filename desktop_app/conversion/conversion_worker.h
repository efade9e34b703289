#pragma once

#include <string>

#include "conversion/conversion_control.h"
#include "conversion/media.h"
#include "conversion/tasks.h"

namespace kalvoro {

constexpr const char* CANCELLED_MESSAGE = "変換をキャンセルしました。";
constexpr const char* TOO_LARGE_MESSAGE = "指定したサイズに収まりませんでした。";
constexpr const char* NO_GIF_MESSAGE =
    "GIF を作成できませんでした。開始位置が動画の終わりに近すぎないか確認してください。";

// Runs one conversion on the calling thread and finishes the task's record (unless it is
// abandoned): "SUCCESS" once ffmpeg has written a GIF holding an image, else "FAILURE" with the
// user message, logged as the failure's kind requires. A GIF that this task's ffmpeg created is
// removed when the task fails; the input copy is removed at the end. Never throws.
void conversion_worker_thread(TaskTable& tasks_db, const std::string& task_id,
                              const ConversionJob& job, ConversionControl& control);

// The same with nobody to stop it or to hear of its progress.
void conversion_worker_thread(TaskTable& tasks_db, const std::string& task_id,
                              const ConversionJob& job);

// "変換エラー (<kind>)。詳細はログファイルを確認してください。", the user message of a failed
// conversion, kind naming the failure (FFmpeg, NotFound, Permission, Thread, Internal).
std::string conversion_error_message(const std::string& kind);

// Removes the task's input copy; a copy that cannot be removed is logged at WARNING.
void remove_input_copy(const std::string& input_path);

}  // namespace kalvoro
