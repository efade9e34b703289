/*
 * Turns changes of task records into two kinds of toolkit request: staying awake while conversions
 * are unfinished, and a notice when one ends. Under the mutex, record_changed moves task ids
 * between an unfinished and a finished set, and asks for a change of the awake state only when the
 * unfinished set gains its first member or loses its last. For an ended task it then looks up the
 * GIF's size and lets notice_for choose the wording, or no notice at all.
 */
#include "shell/conversion_watch.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "conversion/conversion_worker.h"
#include "conversion/tasks.h"
#include "platform/file_status.h"
#include "platform/path_rules.h"

namespace kalvoro {
namespace {

constexpr const char* CONVERTING = "GIF を変換しています";
constexpr const char* MADE_TITLE = "GIF を作成しました";
constexpr const char* OPEN_FOLDER_LABEL = "フォルダを開く";
constexpr std::uintmax_t KIB = 1024;
constexpr std::uintmax_t MIB = 1024 * 1024;

std::string one_decimal(double value, const char* unit) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, unit);
  return text;
}

// A text field of a record, "" when it has none.
std::string text_of(const nlohmann::ordered_json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<std::uintmax_t> size_of(const std::string& path) {
  std::error_code error;
  // The overload with an error code does not throw for a missing file; the notice then just goes
  // without a size.
  const std::uintmax_t size = std::filesystem::file_size(utf8_path(path), error);
  if (error) return std::nullopt;
  return size;
}

}  // namespace

std::string size_text(std::uintmax_t bytes) {
  if (bytes >= MIB) return one_decimal(static_cast<double>(bytes) / MIB, "MB");
  if (bytes >= KIB) return one_decimal(static_cast<double>(bytes) / KIB, "KB");
  return std::to_string(bytes) + " バイト";
}

std::optional<ConversionNotice> notice_for(const nlohmann::ordered_json& record,
                                           const std::string& gif,
                                           std::optional<std::uintmax_t> size) {
  if (!record.is_object() || is_unfinished(record)) return std::nullopt;
  const std::string error = text_of(record, "error");
  // A cancelled task also ends in the failure state, so only its error text tells it from a real
  // failure.
  if (record["state"] == STATE_FAILURE && error == CANCELLED_MESSAGE) return std::nullopt;
  ConversionNotice notice;
  notice.body = base_name(gif);
  if (record["state"] == STATE_SUCCESS) {
    notice.title = MADE_TITLE;
    if (size) notice.body += "（" + size_text(*size) + "）";
    notice.gif_path = gif;
    notice.folder_action = OPEN_FOLDER_LABEL;
  } else {
    notice.title = error.empty() ? "GIF を作成できませんでした" : error;
  }
  return notice;
}

ConversionWatch::ConversionWatch(Toolkit& toolkit) : toolkit_(toolkit) {}

void ConversionWatch::record_changed(const std::string& task_id,
                                     const nlohmann::ordered_json& record) {
  const bool unfinished = is_unfinished(record);
  {
    std::lock_guard lock(mutex_);
    if (unfinished) {
      // Without this check a late report would put the id back among the unfinished, and the
      // desktop could stay awake with no further end to release it.
      if (finished_.count(task_id) != 0) return;
      // A repeated report inserts nothing. With tasks A and B, A's start asks to stay awake, B's
      // does not, and only the end of the last one releases it.
      if (unfinished_.insert(task_id).second && unfinished_.size() == 1) {
        toolkit_.keep_awake(CONVERTING);
      }
      return;
    }
    finished_.insert(task_id);
    // Under the lock: the toolkit carries the requests out in the order they are made.
    if (unfinished_.erase(task_id) != 0 && unfinished_.empty()) toolkit_.keep_awake("");
  }
  // From here on the mutex is free, so reading the file size and showing the notice do not hold up
  // other threads' reports.
  const std::string output_path = text_of(record, "output_path");
  const std::string gif = output_path.empty() ? "" : absolute_path_text(output_path);
  const bool made = record["state"] == STATE_SUCCESS;
  const std::optional<std::uintmax_t> size = made ? size_of(gif) : std::nullopt;
  if (std::optional<ConversionNotice> notice = notice_for(record, gif, size)) {
    toolkit_.conversion_ended(*notice);
  }
}

}  // namespace kalvoro
