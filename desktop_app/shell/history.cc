#include "shell/history.h"
#include <stdexcept>
namespace kalvoro {
void load_tasks_on_startup(TaskTable&, const std::filesystem::path&) { throw std::logic_error("not built yet"); }
void save_tasks_on_close(const TaskTable&, const std::filesystem::path&) { throw std::logic_error("not built yet"); }
bool on_closing(const TaskTable&, Toolkit&) { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
