#pragma once

#include <string>
#include <vector>

namespace kalvoro {

// One argument quoted so that the Microsoft C runtime's command-line splitting gives it back
// unchanged (quotes only when needed; backslashes doubled only before a quote).
std::string quote_windows_argument(const std::string& argument);

// The arguments quoted and joined by single spaces into one Windows command line.
std::string build_windows_command_line(const std::vector<std::string>& args);

}  // namespace kalvoro
