#pragma once

#include <optional>
#include <string>

#include "platform/failure.h"

namespace kalvoro {

// Opens folder in the system file browser: the shell's open action on Windows, "open" on macOS,
// "xdg-open" elsewhere, with the folder as its one argument, waited for, output not captured;
// its exit status is not examined. Gives the failure when the opener cannot be started.
std::optional<Failure> open_folder_in_file_browser(const std::string& folder);

// Opens the local file at absolute_path in the program the system gives its kind, through the
// same opener as a folder; a path that is not absolute gives a "ValueError" failure without
// running anything (the opener would take it for an address).
std::optional<Failure> open_file_in_default_program(const std::string& absolute_path);

// Opens url in the system's web browser through the same opener as a folder. Only an address
// that starts with "http://" or "https://" is handed on; any other gives a "ValueError" failure
// without running anything.
std::optional<Failure> open_url_in_browser(const std::string& url);

}  // namespace kalvoro
