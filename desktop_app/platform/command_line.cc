#include "platform/command_line.h"
#include <stdexcept>
namespace kalvoro {
std::string quote_windows_argument(const std::string&) { throw std::logic_error("not built yet"); }
std::string build_windows_command_line(const std::vector<std::string>&) { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
