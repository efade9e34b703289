/*
 * Turns what a system error or a child process reports into the Japanese message shown to the
 * user. Both routes meet in FailureCause: one maps an error code, the other the text a child
 * printed, and cause_message words the result. For a ProcessResult the route depends on how the
 * child ended: not started, timed out, or failed while running. An Unknown cause falls back to the
 * kind the caller supplies.
 */
#include "conversion/conversion_errors.h"

#include <cerrno>

namespace kalvoro {

std::string conversion_error_message(const std::string& kind) {
  return "変換エラー (" + kind + ")。詳細はログファイルを確認してください。";
}

// Comparing with std::errc goes through the error category's mapping, so the same tests serve
// errno values and Windows codes. A default error_code, with value 0, matches none of them and
// gives Unknown.
FailureCause cause_of(const std::error_code& error) {
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return FailureCause::NoPermission;
  }
  if (error == std::errc::no_space_on_device) return FailureCause::NoSpace;
#ifndef _WIN32
  // No condition stands for EDQUOT; the system's category numbers errors as errno does here.
  if (error.value() == EDQUOT && (error.category() == std::generic_category() ||
                                  error.category() == std::system_category())) {
    return FailureCause::NoSpace;
  }
#endif
  if (error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system) {
    return FailureCause::TooManyOpenFiles;
  }
  return FailureCause::Unknown;
}

FailureCause cause_in_error_output(std::string_view text) {
  struct Words {
    std::string_view end;
    FailureCause cause;
  };
  // Matching is by the end of the line, so the shorter open-files phrase does not cover a line
  // that ends with "in system"; both need an entry.
  constexpr Words WORDS[] = {
      {": Permission denied", FailureCause::NoPermission},
      {": Operation not permitted", FailureCause::NoPermission},
      {": No space left on device", FailureCause::NoSpace},
      {": Disk quota exceeded", FailureCause::NoSpace},
      {": Too many open files", FailureCause::TooManyOpenFiles},
      {": Too many open files in system", FailureCause::TooManyOpenFiles},
  };
  FailureCause found = FailureCause::Unknown;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    // A CRLF yields an extra empty line, which matches nothing. Without a line end the whole rest
    // is consumed, so the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    for (const Words& words : WORDS) {
      if (line.ends_with(words.end)) found = words.cause;
    }
  }
  return found;
}

std::string cause_message(FailureCause cause, const std::string& fallback_kind) {
  switch (cause) {
    case FailureCause::NoPermission:
      return conversion_error_message("アクセス権がありません");
    case FailureCause::NoSpace:
      return conversion_error_message("ディスクの空き容量が足りません");
    case FailureCause::TooManyOpenFiles:
      return conversion_error_message("開いているファイルが多すぎます");
    case FailureCause::Unknown:
      break;
  }
  return conversion_error_message(fallback_kind);
}

std::string launch_failure_message(const ProcessResult& result) {
  if (result.launch == ProcessResult::Launch::NotFound) return conversion_error_message("NotFound");
  return cause_message(cause_of(result.launch_error_code), "Permission");
}

std::string failed_child_message(const ProcessResult& result) {
  if (result.launch != ProcessResult::Launch::Started) return launch_failure_message(result);
  // Killed at its time limit: whatever it said last is not why it failed.
  if (result.timed_out) return conversion_error_message("Timeout");
  return cause_message(cause_in_error_output(result.std_err), "FFmpeg");
}

}  // namespace kalvoro
