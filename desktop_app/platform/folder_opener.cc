#include "platform/folder_opener.h"
#include <stdexcept>
namespace kalvoro {
std::optional<Failure> open_folder_in_file_browser(const std::string&) { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
