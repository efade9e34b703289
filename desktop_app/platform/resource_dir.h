#pragma once

#include <filesystem>
#include <string_view>

namespace kalvoro {

// True when the program runs from an installed package layout: <exe dir>/../share/kalvoro
// (Unix) or the executable's own folder (a bundle, as on Windows) holds "templates".
bool is_packaged_build();

// The resource directory joined with relative_path by the platform's separator, unchanged
// otherwise; existence is not tested. The directory is the package's in a packaged build, else
// the source tree's desktop_app (a development run), else "desktop_app" under the current one.
std::filesystem::path get_resource_path(std::string_view relative_path);

}  // namespace kalvoro
