#include "shell/app_paths.h"
#include <stdexcept>
namespace kalvoro {
AppPaths app_paths_in(const std::filesystem::path&) { throw std::logic_error("not built yet"); }
AppPaths settle_app_paths() { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
