#pragma once

#include <string>

#include "platform/process.h"
#include "service/media.h"
#include "service/tasks.h"

namespace kalvoro {

constexpr const char* CANCELLED_MESSAGE = "変換をキャンセルしました。";
constexpr const char* TOO_LARGE_MESSAGE = "指定したサイズに収まりませんでした。";
constexpr const char* NO_GIF_MESSAGE =
    "GIF を作成できませんでした。開始位置が動画の終わりに近すぎないか確認してください。";

// Why a conversion is to stop before its end.
enum class StopReason {
  None,
  Cancelled,  // by the user: the task fails with CANCELLED_MESSAGE
  Abandoned,  // the program ends: records and files are left to the one who abandons
};

// What a running conversion tells its owner, and learns from it.
class ConversionControl {
 public:
  virtual ~ConversionControl() = default;
  // A child has started; false when the conversion is stopping (the child has been killed).
  virtual bool child_started(ChildHandle child) = 0;
  virtual void child_ended(ChildHandle child) = 0;
  virtual StopReason stop_reason() const = 0;
  // A file this conversion writes and removes when it fails; if the program ends first, the
  // one who abandons removes it.
  virtual void owns_file(const std::string& path) = 0;
  // The part of the whole conversion done, 0 to 1.
  virtual void progress(double fraction) = 0;
};

// A conversion that nobody stops and whose progress nobody hears of.
class NoControl : public ConversionControl {
 public:
  bool child_started(ChildHandle) override { return true; }
  void child_ended(ChildHandle) override {}
  StopReason stop_reason() const override { return StopReason::None; }
  void owns_file(const std::string&) override {}
  void progress(double) override {}
};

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
