#pragma once

#include <filesystem>

#include "platform/json_forms.h"

namespace kalvoro {

// Reads one of the shell's saved files (settings, history) at start: the temporary files that
// an interrupted save left are removed first, and a file that cannot be used is moved aside as
// "<name>.corrupt" ("<name>.corrupt.2" and on when older ones are there) with a WARNING, so that
// the next save does not destroy what the user had. Members that nest too deep are left out of
// the object read (see JsonFileRead::dropped) with a WARNING that names their keys.
JsonFileRead read_saved_file(const std::filesystem::path& path);

}  // namespace kalvoro
