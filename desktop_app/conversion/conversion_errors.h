#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "platform/process.h"

namespace kalvoro {

constexpr const char* CANCELLED_MESSAGE = "変換をキャンセルしました。";
constexpr const char* TOO_LARGE_MESSAGE = "指定したサイズに収まりませんでした。";
constexpr const char* NO_GIF_MESSAGE =
    "GIF を作成できませんでした。開始位置が動画の終わりに近すぎないか確認してください。";
// A file with no moving picture in it: sound alone, an image, or one that cannot be read.
constexpr const char* NO_VIDEO_MESSAGE = "動画の映像が見つかりません";

// "変換エラー (<kind>)。詳細はログファイルを確認してください。", the user message of a failed
// conversion, kind naming the failure (FFmpeg, Timeout, NotFound, Permission, Thread, Internal,
// or one of the causes below in Japanese).
std::string conversion_error_message(const std::string& kind);

// What a failed conversion ran into, when the system says so.
enum class FailureCause {
  Unknown,
  NoPermission,      // EACCES, EPERM
  NoSpace,           // ENOSPC, EDQUOT
  TooManyOpenFiles,  // EMFILE, ENFILE
};

// The cause a system error names.
FailureCause cause_of(const std::error_code& error);

// The cause a child's standard error names: its last line (lines end at LF or CR) that ends
// with the system's words for one, as ffmpeg and gifsicle print them after a path or a call
// ("<path>: Permission denied", "Error writing trailer of <path>: No space left on device").
FailureCause cause_in_error_output(std::string_view text);

// The user message for cause, saying it in Japanese; for Unknown, that of fallback_kind.
std::string cause_message(FailureCause cause, const std::string& fallback_kind);

// The user message for a child that did not start: NotFound, a cause the system's error names,
// else Permission (a folder, not a program).
std::string launch_failure_message(const ProcessResult& result);

// The user message for a child that failed: as launch_failure_message when it did not start,
// Timeout when it was killed at its time limit, else the cause its standard error names, else
// FFmpeg.
std::string failed_child_message(const ProcessResult& result);

}  // namespace kalvoro
