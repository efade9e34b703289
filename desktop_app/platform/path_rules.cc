#include "platform/path_rules.h"
#include <stdexcept>
namespace kalvoro {
std::string posix_parent(std::string_view) { throw std::logic_error("not built yet"); }
std::string posix_base_name(std::string_view) { throw std::logic_error("not built yet"); }
std::string windows_parent(std::string_view) { throw std::logic_error("not built yet"); }
std::string windows_base_name(std::string_view) { throw std::logic_error("not built yet"); }
std::string parent_path(std::string_view) { throw std::logic_error("not built yet"); }
std::string base_name(std::string_view) { throw std::logic_error("not built yet"); }
std::string join_path(std::string_view, std::string_view) { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
