#include "platform/process.h"
#include <stdexcept>
namespace kalvoro {
ProcessResult run_process(const std::vector<std::string>&, const RunOptions&) { throw std::logic_error("not built yet"); }
void kill_child(ChildHandle) { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
