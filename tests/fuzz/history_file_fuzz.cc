// The task history: loaded at start-up, saved at close, loaded again. Input: the file's bytes.
#include <string>

#include "conversion/tasks.h"
#include "fuzz_support.h"
#include "platform/json_forms.h"
#include "shell/history.h"

namespace kalvoro::fuzz {
namespace {

void check_history_file(std::string_view input) {
  const std::filesystem::path file = scratch_folder() / "tasks_db.json";
  const std::filesystem::path saved = scratch_folder() / "saved_tasks_db.json";
  write_bytes(file, input);
  TaskTable loaded;
  load_tasks_on_startup(loaded, file);
  const ordered_json table = loaded.copy_all();

  // Only records come in, and none of them waits for a worker that no longer exists.
  const JsonFileRead read = read_json_object_file(file);
  std::size_t records = 0;
  if (read.status == JsonFileRead::Status::Object) {
    for (const auto& [id, record] : read.value.items()) records += record.is_object() ? 1 : 0;
  }
  if (table.size() != records) {
    property_broken(std::to_string(table.size()) + " tasks loaded from " +
                        std::to_string(records) + " records",
                    input);
  }
  if (loaded.any_unfinished()) property_broken("an unfinished task loaded", input);

  // Saving merges into what the file holds: start from none, as a first close does.
  std::filesystem::remove(saved);
  save_tasks_on_close(loaded, saved);
  TaskTable reloaded;
  load_tasks_on_startup(reloaded, saved);
  if (reloaded.copy_all() != table) {
    property_broken("the saved table reads back otherwise: " + history_file_text(table), input);
  }
  // Loading the same history again changes nothing.
  load_tasks_on_startup(loaded, saved);
  if (loaded.copy_all() != table) property_broken("a second load changed the table", input);
}

}  // namespace
}  // namespace kalvoro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvoro::fuzz::check_history_file(kalvoro::fuzz::input_text(data, size));
  return 0;
}
