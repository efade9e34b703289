#pragma once

#include <filesystem>

#include "platform/json_forms.h"

namespace kalvoro {

// Reads one of the shell's saved files (settings, history) at start: the temporary files that
// an interrupted save left are removed first, and a file that cannot be used is moved aside as
// "<name>.corrupt" (replacing an older one) with a WARNING, so that the next save does not
// destroy what the user had.
JsonFileRead read_saved_file(const std::filesystem::path& path);

}  // namespace kalvoro
