#include "platform/home_dir.h"
#include <stdexcept>
namespace kalvoro {
std::optional<std::filesystem::path> home_directory() { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
