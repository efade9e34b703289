/*
 * Turns the page address of a finished GIF, found in dragged text, into a URI of the file itself.
 * result_task_in extracts a task id, and dragged_gif_uri looks up that task's record and checks
 * the file on disk. Failing any step gives an empty string.
 */
#include "shell/dragged_gif.h"

#include "platform/file_status.h"
#include "platform/random_id.h"
#include "shell/file_uri.h"

namespace kalvoro {
namespace {

constexpr std::string_view RESULT_PATH = "/result/";
// The text form of a UUID: 32 hex digits and 4 hyphens.
constexpr std::size_t TASK_ID_LENGTH = 36;
// What may follow the address where it ends: the end of a line, a quote or a bracket of HTML,
// or its query or fragment.
constexpr std::string_view ADDRESS_ENDS = "\r\n\"'<> ?#";

}  // namespace

std::optional<std::string> result_task_in(std::string_view text, std::string_view origin) {
  const std::string prefix = std::string(origin) + std::string(RESULT_PATH);
  const std::size_t at = text.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + prefix.size());
  const std::string_view task_id = rest.substr(0, TASK_ID_LENGTH);
  if (!is_uuid4_text(task_id)) return std::nullopt;
  // Text that stops right after the id is accepted; otherwise the next character must end the
  // address, so "/result/<id>?x=1" matches and "/result/<id>/x" does not.
  if (rest.size() > TASK_ID_LENGTH &&
      ADDRESS_ENDS.find(rest[TASK_ID_LENGTH]) == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(task_id);
}

std::string dragged_gif_uri(std::string_view text, std::string_view origin,
                            const TaskTable& tasks_db) {
  const std::optional<std::string> task_id = result_task_in(text, origin);
  if (!task_id) return "";
  const std::optional<ordered_json> record = tasks_db.copy_one(*task_id);
  // Each test guards the next: the members are read only once the record is known to be an object
  // that has them.
  if (!record || !record->is_object() || !record->contains("state") ||
      (*record)["state"] != STATE_SUCCESS || !record->contains("output_path") ||
      !(*record)["output_path"].is_string()) {
    return "";
  }
  const std::string gif = absolute_path_text((*record)["output_path"].get<std::string>());
  if (gif.empty() || entry_kind(gif) != EntryKind::RegularFile) return "";
  return file_uri(gif);
}

}  // namespace kalvoro
